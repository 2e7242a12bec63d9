/*
 * Records per-adapter settings in the host state's interface entries and undoes them once their
 * device is gone. adapter_setting_set writes a setting into the entry made for the interface's
 * alias. When host.model() is false it first stamps that entry with a "device" record: the kernel
 * index, this process's namespace inode, and the value each key had before its first change.
 * adapter_settings_sweep later walks the "interfaces" array. For each record made in this same
 * namespace whose alias and index no longer appear together in net_read's view, it puts the saved
 * values back and drops the record. Both call host.touch() whenever they alter an entry.
 */
#include "adapter_settings.hpp"

#include <algorithm>
#include <optional>

namespace winsim {
namespace {

using nlohmann::json;

// When the inode is unknown the record stores null, and that compares equal only to another null.
json own_netns() {
  auto ino = own_netns_inode();
  return ino ? json(*ino) : json(nullptr);
}

bool records_device(const json& e) { return e.is_object() && e.contains("device") && e["device"].is_object(); }

// True when the namespace still has the device the record names.
bool device_present(const json& record, std::string_view alias, const NetView& view) {
  auto index = record.find("index");
  // A record with no index, or with an index that is not an unsigned number, counts as gone, so
  // the sweep restores its entry.
  if (index == record.end() || !index->is_number_unsigned()) return false;
  return std::any_of(view.ifaces.begin(), view.ifaces.end(),
                     [&](const Iface& i) { return i.alias == alias && i.index == index->get<std::uint64_t>(); });
}

}  // namespace

void adapter_setting_set(Host& host, const Iface& iface, std::string_view key, const nlohmann::json& value) {
  json& e = iface_entry_made(host, iface.alias);
  const std::string k(key);
  if (!host.model()) {
    json& record = e["device"];
    const json netns = own_netns();
    // A record describing another index or namespace is replaced whole, along with its "before"
    // map. The next snapshot is then taken from the entry as it stands now.
    if (!record.is_object() || record.value("index", json()) != json(iface.index) ||
        record.value("netns", json()) != netns) {
      record = {{"index", iface.index}, {"netns", netns}, {"before", json::object()}};
    }
    json& before = record["before"];
    // Only the first change of a key saves its prior value, and null means the key was absent. For
    // example, setting metric_v4 to 5 and then to 10 keeps the value from before the 5.
    if (!before.contains(k)) before[k] = e.contains(k) ? e[k] : json(nullptr);
  }
  if (value.is_null()) {
    e.erase(k);
  } else {
    e[k] = value;
  }
  host.touch();
}

void adapter_settings_sweep(Host& host) {
  if (host.model()) return;
  auto list = host.state().find("interfaces");
  // Returns before reading the network when no entry carries a device record.
  if (list == host.state().end() || !list->is_array() || std::none_of(list->begin(), list->end(), records_device)) {
    return;
  }
  auto view = net_read(host);
  if (!view) return;  // the handler reports it
  const json netns = own_netns();
  for (auto& e : *list) {
    if (!records_device(e)) continue;
    // This is a copy because erasing "device" from the entry below would destroy the element a
    // reference points to.
    const json record = e["device"];
    if (record.value("netns", json()) != netns) continue;  // another namespace's device: not seen from here
    auto alias = e.find("alias");
    if (alias != e.end() && alias->is_string() && device_present(record, alias->get<std::string>(), *view)) continue;
    e.erase("device");
    // When "before" is missing, the empty object restores nothing, and the entry only loses its
    // record.
    const json before = record.value("before", json::object());
    for (const auto& [k, v] : before.items()) {
      // A null saved value means the key did not exist before, so restoring it means erasing it.
      if (v.is_null()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    host.touch();
  }
}

}  // namespace winsim
