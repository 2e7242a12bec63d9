#pragma once
// Settings that Windows keeps with one adapter and drops with it: the DNS
// servers set on it ("dns_static_v4", "dns_static_v6") and its interface
// metrics ("metric_v4", "metric_v6"). An adapter made again under the same
// name starts without them.
//
// In mirror mode the interface's entry in host.json records the device such
// a setting was changed on:
//   "device": {"index": the kernel's interface index,
//              "netns": the inode of the namespace it lives in,
//              "before": {setting: its value before the first change,
//                         null when it had none}}
// Before every call is answered, the entries whose device is gone from this
// namespace (deleted, or replaced by another device of that name) get the
// values of "before" back and lose the record, so a run that was killed
// leaves nothing for the next adapter. Model mode has no devices: its
// interfaces are the host file's entries themselves.

#include "host.hpp"
#include "net.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace winsim {

// Sets one setting of `iface` (a null value removes it), recording the
// device in mirror mode.
void adapter_setting_set(Host& host, const Iface& iface, std::string_view key, const nlohmann::json& value);

// Drops the settings of devices of this namespace that are gone (mirror
// mode; nothing to do when no entry records a device).
void adapter_settings_sweep(Host& host);

}  // namespace winsim
