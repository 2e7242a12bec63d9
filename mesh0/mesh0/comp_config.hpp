#pragma once
// The [compress] table of node.toml as the compression layer reads it.
//
// The node configuration reader fills this record; every field has a default
// and the compression code clamps the values it uses, so any record is safe.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qf::mesh0 {

struct Compress {
  bool enabled = false;
  bool dict_enabled = false;
  std::string dict_version;
  std::string dict_file;
  std::uint64_t dict_max_bytes = 8388608;
  std::int32_t level = 9;
  std::filesystem::path cache_dir;
  std::uint16_t pad_bucket = 64;
  float entropy_skip = 7.0f;
  bool learn_enabled = false;
  std::uint8_t learn_sample_shift = 6;
  std::uint64_t learn_slots = 64;
  std::uint64_t learn_top_k = 4096;
  std::uint64_t learn_max_bytes = 1048576;
  std::uint64_t learn_report_top_n = 1000;
  std::uint64_t learn_report_max_bytes = 524288;
  std::uint32_t learn_min_hits = 8;
  std::uint32_t learn_period_minutes = 1440;
  std::uint8_t dedup_tier = 0;
};

}  // namespace qf::mesh0
