#pragma once
// The filtering-platform calls the DNS lock-down makes, field for field:
// engine open with a dynamic session, sublayer add, filter add (layer,
// weight, conditions, action), engine close. Every call answers a numeric
// status, 0 for success. The Linux implementation keeps one nftables table
// per session that the kernel removes with its owner (the session closed or
// the process ended, also when killed).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qf::platform::wfp {

using Guid = std::array<std::uint8_t, 16>;
using Handle = std::uint64_t;  // 0: none

// Statuses of the Linux implementation (Windows system error codes).
inline constexpr std::uint32_t kStatusAccessDenied = 5;   // ERROR_ACCESS_DENIED: the machine's own network
inline constexpr std::uint32_t kStatusGenFailure = 31;    // ERROR_GEN_FAILURE: nftables refused the change
inline constexpr std::uint32_t kStatusInvalidHandle = 6;  // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kStatusNotFound = 1168;    // ERROR_NOT_FOUND: no interface with that index

inline constexpr std::uint32_t kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC

enum class Layer : std::uint8_t { AleAuthConnectV4, AleAuthConnectV6 };
enum class Action : std::uint8_t { Block, Permit };
// IpLocalInterface is FWPM_CONDITION_IP_LOCAL_INTERFACE: the interface the
// connection leaves through. It is given here by its interface index; the
// Windows implementation passes the interface's LUID (FWP_UINT64) that the
// condition takes.
enum class Field : std::uint8_t { IpProtocol, IpRemotePort, IpRemoteAddress, IpLocalInterface };

struct V4AddrMask {
  std::uint32_t addr = 0;  // host byte order
  std::uint32_t mask = 0;
  friend bool operator==(const V4AddrMask&, const V4AddrMask&) = default;
};
struct V6AddrMask {
  std::array<std::uint8_t, 16> addr{};  // network order
  std::uint8_t prefix = 0;
  friend bool operator==(const V6AddrMask&, const V6AddrMask&) = default;
};
struct InterfaceIndex {
  std::uint32_t index = 0;
  friend bool operator==(const InterfaceIndex&, const InterfaceIndex&) = default;
};
using Value = std::variant<std::uint8_t, std::uint16_t, V4AddrMask, V6AddrMask, InterfaceIndex>;

// One condition, always FWP_MATCH_EQUAL. Conditions on the same field are
// alternatives; those on different fields must all hold.
struct Condition {
  Field field = Field::IpProtocol;
  Value value;
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Session {
  std::u16string display_name;
  std::uint32_t flags = 0;
};

struct SubLayer {
  Guid key{};
  std::u16string display_name;
  std::uint32_t flags = 0;
  std::uint16_t weight = 0;
};

struct Filter {
  std::u16string display_name;
  Layer layer = Layer::AleAuthConnectV4;
  Guid sublayer{};
  std::uint8_t weight = 0;  // FWP_UINT8
  std::vector<Condition> conditions;
  Action action = Action::Block;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::uint32_t engine_open(const Session& session, Handle& handle) = 0;
  virtual std::uint32_t sublayer_add(Handle handle, const SubLayer& sublayer) = 0;
  virtual std::uint32_t filter_add(Handle handle, const Filter& filter, std::uint64_t& id) = 0;
  virtual std::uint32_t engine_close(Handle handle) = 0;
};

// The system's engine (shared by every caller).
Engine& system_engine();

}  // namespace qf::platform::wfp
