// Errors of the mesh0 cryptographic layer (sessions, handshake, keys).
#pragma once

#include <string>

namespace qf::mesh0 {

struct SessionError {
  enum class Kind { NoiseParams, Handshake, NotFinished, BadKey, Seal, Integrity };
  Kind kind;
  std::string text;  // the inner text of the variants that carry one

  static SessionError noise_params(std::string t) { return {Kind::NoiseParams, std::move(t)}; }
  static SessionError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static SessionError not_finished() { return {Kind::NotFinished, {}}; }
  static SessionError bad_key(std::string t) { return {Kind::BadKey, std::move(t)}; }
  static SessionError seal(std::string t) { return {Kind::Seal, std::move(t)}; }
  static SessionError integrity() { return {Kind::Integrity, {}}; }

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// The ready-to-show text of the error.
std::string session_error_text(const SessionError& e);

}  // namespace qf::mesh0
