#pragma once
// Test support: an in-memory filtering platform that records every call and
// can fail the n-th one (counted from 1 over all calls) with a status.

#include "platform/wfp.hpp"

#include <string>
#include <vector>

namespace qf::test {

class FakeWfp final : public platform::wfp::Engine {
 public:
  struct Call {
    std::string what;  // "open", "sublayer", "filter", "close"
    platform::wfp::Handle handle = 0;
    platform::wfp::Session session;
    platform::wfp::SubLayer sublayer;
    platform::wfp::Filter filter;
  };

  int fail_at = 0;  // 0: never
  std::uint32_t fail_status = 0x80320009;
  std::vector<Call> calls;
  int open_sessions = 0;

  std::uint32_t engine_open(const platform::wfp::Session& s, platform::wfp::Handle& h) override {
    if (auto st = record({"open", 0, s, {}, {}})) return st;
    h = 7;
    ++open_sessions;
    return 0;
  }
  std::uint32_t sublayer_add(platform::wfp::Handle h, const platform::wfp::SubLayer& s) override {
    return record({"sublayer", h, {}, s, {}});
  }
  std::uint32_t filter_add(platform::wfp::Handle h, const platform::wfp::Filter& f, std::uint64_t& id) override {
    id = calls.size();
    return record({"filter", h, {}, {}, f});
  }
  std::uint32_t engine_close(platform::wfp::Handle h) override {
    --open_sessions;
    return record({"close", h, {}, {}, {}});
  }

  std::vector<platform::wfp::Filter> filters() const {
    std::vector<platform::wfp::Filter> out;
    for (const auto& c : calls) {
      if (c.what == "filter") out.push_back(c.filter);
    }
    return out;
  }

 private:
  std::uint32_t record(Call c) {
    calls.push_back(std::move(c));
    return static_cast<int>(calls.size()) == fail_at ? fail_status : 0;
  }
};

}  // namespace qf::test
