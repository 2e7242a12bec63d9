// The 16-byte relay header in front of an inner mesh0 packet, and its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::size_t kRelayHeaderLen = 16;
inline constexpr std::size_t kRelayInnerMin = 32;
inline constexpr std::size_t kRelayInnerMax = 9216;
inline constexpr std::uint32_t kVniMax = 0xFFFFFF;
inline constexpr std::uint8_t kRelayVersion = 1;

enum class RelayKind : std::uint8_t { Data = 1, Bind = 2, Ping = 3, Pong = 4 };

struct RelayHeader {
  RelayKind kind = RelayKind::Data;
  std::uint8_t hops = 1;
  std::uint32_t vni = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
};

// Errors of the relay layer. Only TooShort, BadVersion, BadKind,
// VniOutOfRange, PayloadTooShort and PayloadTooLarge are produced here; the
// others keep their names and fields for the relay logic.
struct RelayError {
  enum class Kind {
    BadBindAddr,      // text
    TooShort,         // a = length
    BadVersion,       // a
    BadKind,          // a
    VniOutOfRange,    // a = vni
    PayloadTooShort,  // a = got, b = min
    PayloadTooLarge,  // a = got, b = max
    HopsExhausted,
    HopsTooMany,       // a = got, b = max
    SelfLoop,          // a
    SrcEqualsDst,      // a
    IdentityMismatch,  // a = claimed, b = authenticated
    NoBinding,         // a = vni, b = node
    QuotaExceeded,     // a = vni, b = used, c = limit
    NotData,           // a
    TooManyBindings,   // a = node, b = max
  };
  Kind kind;
  std::uint64_t a = 0, b = 0, c = 0;
  std::string text;
};

// Debug form shown in messages: "VniOutOfRange(0)",
// "PayloadTooShort { got: 20, min: 32 }", "HopsExhausted".
std::string relay_error_debug(const RelayError& e);

// Relay packet with kind Data, hops 1, reserved 0 and the inner packet.
std::expected<std::vector<std::uint8_t>, RelayError> relay_header_build(std::uint32_t vni, std::uint32_t source,
                                                                        std::uint32_t destination,
                                                                        std::span<const std::uint8_t> inner);

// Receiver checks in order: length, version, kind, VNI. The reserved byte is
// ignored.
std::expected<RelayHeader, RelayError> relay_header_parse(std::span<const std::uint8_t> packet);

// An inner packet addressed to this node must be at least 32 bytes with a
// valid mesh0 header.
bool relay_inner_valid(std::span<const std::uint8_t> inner);

}  // namespace qf::mesh0
