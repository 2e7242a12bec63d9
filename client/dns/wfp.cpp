/*
 * Builds the DNS lock-down on a platform::wfp::Engine: wfp_dns_lockdown_open opens a dynamic
 * session, adds the sublayer, then for each IP family a port 53 block filter and higher-weight
 * permits made by wfp_permit_add. WfpSession owns the engine handle; a move hands the handle over
 * and zeroes the source. wfp_session_close, called by the destructor and on every failure path,
 * releases the handle before closing it, so a session is closed at most once.
 */
#include "client/dns/wfp.hpp"

#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace qf::client {
namespace {

namespace wfp = platform::wfp;

constexpr std::string_view kWfpLog = "qf_client::dns::wfp";

wfp::Filter block_filter(wfp::Layer layer) {
  wfp::Filter f;
  f.display_name = u"qfc:block :53";
  f.layer = layer;
  f.sublayer = kDnsSublayerKey;
  // Weight 5 sits below the permits' 10 in the same sublayer, so a matching permit decides before
  // this block.
  f.weight = kBlockWeight;
  f.conditions = {
      {wfp::Field::IpProtocol, kProtoUdp}, {wfp::Field::IpProtocol, kProtoTcp}, {wfp::Field::IpRemotePort, kDnsPort}};
  f.action = wfp::Action::Block;
  return f;
}

bool is_v4(const IpAddr& a) { return std::holds_alternative<platform::Ipv4Bytes>(a); }

}  // namespace

// The source's handle is zeroed, so its destructor closes nothing.
WfpSession::WfpSession(WfpSession&& o) noexcept : engine_(o.engine_), handle_(std::exchange(o.handle_, 0)) {}

WfpSession& WfpSession::operator=(WfpSession&& o) noexcept {
  if (this != &o) {
    // An open session held here is closed before the other's handle is taken; a self-move changes
    // nothing.
    wfp_session_close(*this);
    engine_ = o.engine_;
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

WfpSession::~WfpSession() { wfp_session_close(*this); }

wfp::Handle WfpSession::release() { return std::exchange(handle_, 0); }

void wfp_session_close(WfpSession& session) {
  if (!session.is_open()) return;
  auto* engine = session.engine();
  // The handle is zeroed before the close call, so a second close does nothing even when this one
  // fails; a nonzero status is only logged.
  auto status = engine->engine_close(session.release());
  if (status == 0) {
    log::info(kWfpLog, "WFP 动态过滤器已撤(其它接口的 :53 恢复放行)");
  } else {
    log::warn(kWfpLog, fmt::format("FwpmEngineClose0 返回 {};进程退出时 BFE 会回收该会话", status));
  }
}

std::expected<void, std::string> wfp_permit_add(WfpSession& session, wfp::Layer layer, const IpAddr& address,
                                                std::uint8_t prefix, std::optional<std::uint32_t> via_adapter) {
  wfp::Filter f;
  f.display_name = u"qfc:permit dns";
  f.layer = layer;
  f.sublayer = kDnsSublayerKey;
  f.weight = kPermitWeight;
  f.action = wfp::Action::Permit;
  if (const auto* v4 = std::get_if<platform::Ipv4Bytes>(&address)) {
    std::uint32_t a =
        std::uint32_t{(*v4)[0]} << 24 | std::uint32_t{(*v4)[1]} << 16 | std::uint32_t{(*v4)[2]} << 8 | (*v4)[3];
    // A prefix of 0 gives mask 0, which avoids a 32-bit shift; larger prefixes are capped at 32.
    // Prefix 8 gives 0xFF000000, and 32 gives 0xFFFFFFFF.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<std::uint8_t>(prefix, 32));
    f.conditions = {{wfp::Field::IpRemoteAddress, wfp::V4AddrMask{a, mask}}};
  } else {
    wfp::V6AddrMask m;
    m.addr = std::get<platform::Ipv6Bytes>(address);
    m.prefix = prefix;
    f.conditions = {{wfp::Field::IpRemoteAddress, m}};
  }
  // With this condition the permit matches only connections that leave through that interface.
  if (via_adapter) f.conditions.push_back({wfp::Field::IpLocalInterface, wfp::InterfaceIndex{*via_adapter}});
  std::uint64_t id = 0;
  auto status = session.engine()->filter_add(session.handle(), f, id);
  if (status != 0) {
    return std::unexpected(fmt::format("FwpmFilterAdd0(PERMIT {}/{}) = {}", ip_addr_text(address), prefix, status));
  }
  return {};
}

std::expected<WfpSession, std::string> wfp_dns_lockdown_open(const DnsPermits& permits, wfp::Engine& engine) {
  // A dynamic session's filters and sublayer vanish when it closes or the process ends.
  wfp::Session record{u"qfc dns", wfp::kSessionFlagDynamic};
  wfp::Handle handle = 0;
  if (auto status = engine.engine_open(record, handle); status != 0) {
    return std::unexpected(
        fmt::format("打不开 WFP 引擎(FwpmEngineOpen0 = {});没有它就只能把 DNS 配在隧道网卡上,而那挡不住 Windows "
                    "的并行解析泄漏,所以本次不接管",
                    status));
  }
  // Wrapped at once, so every later failure path closes the handle.
  WfpSession session(engine, handle);
  wfp::SubLayer sublayer{kDnsSublayerKey, u"qfc dns sublayer", 0, kDnsSublayerWeight};
  if (auto status = engine.sublayer_add(handle, sublayer); status != 0) {
    wfp_session_close(session);
    return std::unexpected(fmt::format("FwpmSubLayerAdd0 = {}", status));
  }
  for (auto layer : {wfp::Layer::AleAuthConnectV4, wfp::Layer::AleAuthConnectV6}) {
    bool v4 = layer == wfp::Layer::AleAuthConnectV4;
    std::uint64_t id = 0;
    if (auto status = engine.filter_add(handle, block_filter(layer), id); status != 0) {
      wfp_session_close(session);
      return std::unexpected(fmt::format("FwpmFilterAdd0(BLOCK :53) = {}", status));
    }
    platform::Ipv6Bytes loop6{};
    loop6[15] = 1;
    IpAddr loopback = v4 ? IpAddr{platform::Ipv4Bytes{127, 0, 0, 1}} : IpAddr{loop6};
    auto done = wfp_permit_add(session, layer, loopback, v4 ? 8 : 128);
    for (const auto& a : permits.via_adapter) {
      if (!done) break;
      if (is_v4(a) != v4) continue;
      done = wfp_permit_add(session, layer, a, v4 ? 32 : 128, permits.adapter_index);
    }
    for (const auto& a : permits.anywhere) {
      if (!done) break;
      if (is_v4(a) != v4) continue;
      done = wfp_permit_add(session, layer, a, v4 ? 32 : 128);
    }
    // Closing the dynamic session also removes the filters already added for both layers.
    if (!done) {
      wfp_session_close(session);
      return std::unexpected(done.error());
    }
  }
  // The lock-down stays in force as long as the returned session stays open.
  return session;
}

}  // namespace qf::client
