/*
 * Turns a SessionError into display text. Each kind has its own message, and kinds that carry
 * inner text embed it.
 */
#include "mesh0/crypto/session_error.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {

std::string session_error_text(const SessionError& e) {
  switch (e.kind) {
    case SessionError::Kind::NoiseParams:
      return fmt::format("Noise 参数串非法({}),这是编译期常量,请检查 mesh0 协议定义", e.text);
    case SessionError::Kind::Handshake:
      return fmt::format("mesh0 握手失败:{} —— 常见原因是对端公钥配错、两端版本不一致,或报文在途中被改动", e.text);
    case SessionError::Kind::NotFinished: return "握手尚未完成,现在还取不到会话密钥";
    case SessionError::Kind::BadKey: return fmt::format("密钥格式非法:{}(应为 44 字符 base64,即 32 字节)", e.text);
    case SessionError::Kind::Seal: return fmt::format("mesh0 封包失败:{}", e.text);
    // Integrity falls through to the shared final return, which also covers any value outside the
    // listed kinds.
    case SessionError::Kind::Integrity: break;
  }
  return "报文未通过完整性校验,已丢弃(可能被篡改、密钥不匹配,或不属于本会话)";
}

}  // namespace qf::mesh0
