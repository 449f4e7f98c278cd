// The scenario parser (the format is described in fakevk.h).
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "commands.h"
#include "results.h"

namespace fakevk {

namespace {

// Thrown by the helpers below and caught in parse_scenario, which turns it into the error text and
// the returned line number. A line of 0 stands for the line being parsed.
struct Bad {
  std::string what;
  int line = 0;  // set when the error belongs to an earlier line
};

struct Name {
  const char* name;
  uint32_t value;
};

const Name kQueueFlags[] = {{"graphics", VK_QUEUE_GRAPHICS_BIT},
                            {"compute", VK_QUEUE_COMPUTE_BIT},
                            {"transfer", VK_QUEUE_TRANSFER_BIT},
                            {"sparse", VK_QUEUE_SPARSE_BINDING_BIT},
                            {"protected", VK_QUEUE_PROTECTED_BIT}};
const Name kMemoryFlags[] = {{"device_local", VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT},
                             {"host_visible", VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT},
                             {"host_coherent", VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
                             {"host_cached", VK_MEMORY_PROPERTY_HOST_CACHED_BIT},
                             {"lazily_allocated", VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT},
                             {"protected", VK_MEMORY_PROPERTY_PROTECTED_BIT}};
const Name kHeapFlags[] = {{"device_local", VK_MEMORY_HEAP_DEVICE_LOCAL_BIT},
                           {"multi_instance", VK_MEMORY_HEAP_MULTI_INSTANCE_BIT}};
const Name kDeviceTypes[] = {{"other", VK_PHYSICAL_DEVICE_TYPE_OTHER},
                             {"integrated", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU},
                             {"discrete", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU},
                             {"virtual", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU},
                             {"cpu", VK_PHYSICAL_DEVICE_TYPE_CPU}};

template <size_t N>
uint32_t named(const Name (&table)[N], const std::string& word) {
  for (const Name& n : table)
    if (word == n.name) return n.value;
  throw Bad{"unknown name " + word};
}

// "a|b|c" or "none".
template <size_t N>
uint32_t flags(const Name (&table)[N], const std::string& word) {
  // "none" counts only as the whole word; "none|compute" throws, as the tables do not hold it.
  // "compute|transfer" gives 2 | 4 = 6. An empty word has no parts and gives 0.
  if (word == "none") return 0;
  uint32_t out = 0;
  std::stringstream parts(word);
  for (std::string part; std::getline(parts, part, '|');) out |= named(table, part);
  return out;
}

uint64_t number(const std::string& word) {
  // strtoull sets errno on overflow but does not clear it, so a value left from earlier would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and, after a leading 0, octal: "010" is 8.
  uint64_t value = std::strtoull(word.c_str(), &end, 0);
  const std::string suffix = end;
  static const std::map<std::string, int> kShift = {
      {"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  auto shift = kShift.find(suffix);
  // A minus sign is refused by hand because strtoull would negate the value into a huge one. The
  // end() test must precede the shift, which dereferences the iterator. Shifting up and back finds
  // lost bits: "64K" gives 65536, but "16777216T" is 2^64, which comes back as 0 and throws.
  if (word.empty() || word[0] == '-' || errno || end == word.c_str() || shift == kShift.end() ||
      (value << shift->second >> shift->second) != value)
    throw Bad{"bad number " + word};
  return value << shift->second;
}

uint32_t number32(const std::string& word) {
  const uint64_t value = number(word);
  if (value > UINT32_MAX) throw Bad{"number too large " + word};
  return static_cast<uint32_t>(value);
}

bool boolean(const std::string& word) {
  if (word != "0" && word != "1") throw Bad{"expected 0 or 1, got " + word};
  return word == "1";
}

uint32_t version(const std::string& word) {
  uint32_t part[3] = {0, 0, 0};
  std::stringstream parts(word);
  int n = 0;
  for (std::string p; std::getline(parts, p, '.'); ++n) {
    // Checked before the write, so a fourth component cannot land outside part. The third may be
    // left out: "1.3" gives 1.3.0, while "1" alone throws below.
    if (n == 3) throw Bad{"bad version " + word};
    part[n] = number32(p);
  }
  if (n < 2) throw Bad{"bad version " + word};
  return VK_MAKE_API_VERSION(0, part[0], part[1], part[2]);
}

// "0a1B..": two hex digits per byte.
std::vector<unsigned char> hex_bytes(const std::string& word) {
  // Without this check std::stoi would throw its own exception type on a word such as "zz", and
  // parse_scenario catches only Bad. The message quotes at most 16 characters of a long word.
  if (word.size() % 2 != 0 ||
      word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Bad{"bad hex bytes " + word.substr(0, 16)};
  std::vector<unsigned char> out(word.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoi(word.substr(2 * i, 2), nullptr, 16));
  return out;
}

using Words = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

// key=value words after the keyword; keys outside `allowed` are errors.
Options options(const Words& w, std::initializer_list<const char*> allowed,
                std::initializer_list<const char*> required = {}) {
  // A key given twice keeps its last value. The map is sorted, so callers that loop over it see
  // the keys in that order, not as written.
  Options out;
  for (size_t i = 1; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    const std::string key = w[i].substr(0, eq);
    bool known = false;
    for (const char* a : allowed) known |= key == a;
    if (eq == std::string::npos || !known) throw Bad{"unexpected " + w[i]};
    out[key] = w[i].substr(eq + 1);
  }
  for (const char* r : required)
    if (!out.count(r)) throw Bad{std::string("missing ") + r + "="};
  return out;
}

void expect_words(const Words& w, size_t n) {
  if (w.size() != n) throw Bad{w[0] + " takes " + std::to_string(n - 1) + " value(s)"};
}

void limits(PhysicalDeviceSpec& d, const Words& w) {
  // A limit left out of the statement keeps the value d already holds, so several limits lines add
  // up.
  for (const auto& [key, value] :
       options(w, {"invocations", "size", "push", "shared", "storage_range"})) {
    if (key == "invocations") d.max_invocations = number32(value);
    if (key == "push") d.max_push = number32(value);
    if (key == "shared") d.max_shared = number32(value);
    if (key == "storage_range") d.max_storage_range = number32(value);
    if (key == "size") {
      std::stringstream parts(value);
      int n = 0;
      for (std::string p; std::getline(parts, p, ',') && n < 3; ++n)
        d.max_group_size[n] = number32(p);
      if (n != 3 || !parts.eof()) throw Bad{"size takes X,Y,Z"};
    }
  }
}

void features(PhysicalDeviceSpec& d, const Words& w) {
  for (const auto& [key, value] :
       options(w, {"shaderFloat64", "shaderInt64", "bufferDeviceAddress"})) {
    // options() has refused other names, so the last branch can only be bufferDeviceAddress. A new
    // feature needs its own branch here, or it would set that one.
    bool& feature = key == "shaderFloat64" ? d.float64
                    : key == "shaderInt64" ? d.int64
                                           : d.buffer_device_address;
    feature = boolean(value);
  }
}

void queue(PhysicalDeviceSpec& d, const Words& w) {
  Options o = options(w, {"flags", "count", "timestamp_bits"}, {"flags", "count"});
  // The first queue statement of a device drops the default families and later ones append. Their
  // order gives the family index, by which vkQueueSubmit looks up timestampValidBits.
  if (!d.queues_scripted) d.queues.clear();
  d.queues_scripted = true;
  const uint32_t bits = o.count("timestamp_bits") ? number32(o["timestamp_bits"]) : 64;
  if (bits > 64) throw Bad{"timestamp_bits above 64"};
  d.queues.push_back({flags(kQueueFlags, o["flags"]), number32(o["count"]), bits, {1, 1, 1}});
}

void timestamps(PhysicalDeviceSpec& d, const Words& w) {
  for (const auto& [key, value] : options(w, {"period", "compute_and_graphics", "start"})) {
    if (key == "compute_and_graphics") d.timestamp_compute_and_graphics = boolean(value);
    if (key == "start") d.clock_start = number(value);
    if (key == "period") {
      char* end = nullptr;
      d.timestamp_period = std::strtof(value.c_str(), &end);
      // The empty test is needed since strtof reads "" as 0 with nothing left over. Writing !(x >=
      // 0) instead of x < 0 also rejects NaN.
      if (value.empty() || *end || !(d.timestamp_period >= 0.0f)) throw Bad{"bad period " + value};
    }
  }
}

void heap(PhysicalDeviceSpec& d, const Words& w) {
  Options o = options(w, {"size", "flags"}, {"size"});
  // As with queues, the first heap statement replaces the defaults; memtype and budget then refer
  // to heaps by their order. The limit is tested before the push, so exactly VK_MAX_MEMORY_HEAPS
  // fit.
  if (!d.heaps_scripted) d.heaps.clear();
  d.heaps_scripted = true;
  if (d.heaps.size() == VK_MAX_MEMORY_HEAPS) throw Bad{"too many heaps"};
  d.heaps.push_back({number(o["size"]), o.count("flags") ? flags(kHeapFlags, o["flags"]) : 0});
}

void memtype(PhysicalDeviceSpec& d, const Words& w) {
  Options o = options(w, {"flags", "heap"}, {"flags", "heap"});
  if (!d.types_scripted) d.types.clear();
  d.types_scripted = true;
  if (d.types.size() == VK_MAX_MEMORY_TYPES) throw Bad{"too many memory types"};
  d.types.push_back({flags(kMemoryFlags, o["flags"]), number32(o["heap"])});
}

void budget(PhysicalDeviceSpec& d, const Words& w) {
  Options o = options(w, {"heap", "budget", "usage"}, {"heap", "budget", "usage"});
  const uint32_t index = number32(o["heap"]);
  // Tested before the resize, so a large index cannot grow the vector. If the first budget is for
  // heap 2, three entries are made, and 0 and 1 keep their default values.
  if (index >= VK_MAX_MEMORY_HEAPS) throw Bad{"heap index out of range"};
  if (d.budgets.size() <= index) d.budgets.resize(index + 1);
  d.budgets[index] = {true, number(o["budget"]), number(o["usage"])};
}

// Heap indices can only be checked once the device's lists are complete.
void check_device(const PhysicalDeviceSpec& d) {
  for (const VkMemoryType& t : d.types)
    if (t.heapIndex >= d.heaps.size()) throw Bad{"memtype on a heap that does not exist"};
  // The size of budgets is the highest heap index given plus one: a budget for heap 2 makes it 3,
  // which needs at least three heaps.
  if (d.budgets.size() > d.heaps.size()) throw Bad{"budget for a heap that does not exist"};
}

// Statements about the implementation as a whole; words = the exact number
// of words, 0 when the statement checks its own options.
struct InstanceStatement {
  const char* key;
  size_t words;
  void (*apply)(Scenario& out, bool& no_devices, const Words& w);
};

// Parser::line tries this table before the device one, whether or not a device block is open. Such
// a line inside a block does not end the block.
const InstanceStatement kInstanceStatements[] = {
    {"loader", 2,
     [](Scenario& out, bool&, const Words& w) {
       // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so "absent" puts that command in
       // the missing set. A later loader line with a version takes it out again.
       if (w[1] == "absent") {
         out.missing.insert("vkEnumerateInstanceVersion");
       } else {
         out.missing.erase("vkEnumerateInstanceVersion");
         out.loader_version = version(w[1]);
       }
     }},
    {"instance_extension", 2,
     [](Scenario& out, bool&, const Words& w) { out.instance_extensions.push_back(w[1]); }},
    {"layer", 2, [](Scenario& out, bool&, const Words& w) { out.layers.push_back(w[1]); }},
    {"missing", 2,
     [](Scenario& out, bool&, const Words& w) {
       if (!find_command(w[1].c_str())) throw Bad{"unknown command " + w[1]};
       out.missing.insert(w[1]);
     }},
    {"fail", 4,
     [](Scenario& out, bool&, const Words& w) {
       const CommandInfo* c = find_command(w[1].c_str());
       // The fault is a VkResult, so a void command such as vkDestroyPipeline is refused.
       // VK_SUCCESS is refused below, as it would be no failure.
       if (!c || !c->returns_result) throw Bad{w[1] + " is not a command that returns VkResult"};
       Fault f{w[1], static_cast<int>(number32(w[2])), VK_SUCCESS};
       if (!parse_result(w[3], f.result) || f.result == VK_SUCCESS) throw Bad{"bad result " + w[3]};
       out.faults.push_back(f);
     }},
    {"download", 2,
     [](Scenario& out, bool&, const Words& w) { out.downloads.push_back(hex_bytes(w[1])); }},
    {"cache_data", 2,
     [](Scenario& out, bool&, const Words& w) {
       // The flag is separate from the bytes so that "empty" can script data of zero length;
       // without it data_of would build a header and keys.
       out.cache_data_scripted = true;
       out.cache_data = w[1] == "empty" ? std::vector<unsigned char>() : hex_bytes(w[1]);
     }},
    {"cache_data_size", 2,
     [](Scenario& out, bool&, const Words& w) {
       out.cache_data_min_size = static_cast<size_t>(number(w[1]));
     }},
    {"cache_data_delay", 2,
     [](Scenario& out, bool&, const Words& w) { out.cache_data_delay_ms = number32(w[1]); }},
    {"no_devices", 1, [](Scenario&, bool& no_devices, const Words&) { no_devices = true; }},
};

// Statements inside a device block.
struct DeviceStatement {
  const char* key;
  size_t words;
  void (*apply)(PhysicalDeviceSpec& d, const Words& w);
};

const DeviceStatement kDeviceStatements[] = {
    {"type", 2,
     [](PhysicalDeviceSpec& d, const Words& w) {
       d.type = static_cast<VkPhysicalDeviceType>(named(kDeviceTypes, w[1]));
     }},
    {"api", 2, [](PhysicalDeviceSpec& d, const Words& w) { d.api_version = version(w[1]); }},
    {"memory_type_bits", 2,
     [](PhysicalDeviceSpec& d, const Words& w) {
       d.memory_type_bits_scripted = true;
       d.memory_type_bits = number32(w[1]);
     }},
    {"extension", 2, [](PhysicalDeviceSpec& d, const Words& w) { d.extensions.push_back(w[1]); }},
    {"driver_version", 2,
     [](PhysicalDeviceSpec& d, const Words& w) { d.driver_version = number32(w[1]); }},
    {"cache_uuid", 2,
     [](PhysicalDeviceSpec& d, const Words& w) {
       const std::vector<unsigned char> uuid = hex_bytes(w[1]);
       if (uuid.size() != VK_UUID_SIZE) throw Bad{"cache_uuid takes 16 bytes"};
       std::copy(uuid.begin(), uuid.end(), d.cache_uuid);
     }},
    {"limits", 0, limits},
    {"features", 0, features},
    {"queue", 0, queue},
    {"timestamps", 0, timestamps},
    {"heap", 0, heap},
    {"memtype", 0, memtype},
    {"budget", 0, budget},
};

// Fills the Scenario line by line; the current device is the last one in out_.devices. finish()
// must follow the last line, as it checks the last device and adds a default one when none was
// named.
class Parser {
 public:
  explicit Parser(Scenario& out) : out_(out) {}

  void line(const Words& w, const std::string& rest, int number) {
    const std::string& key = w[0];
    if (key == "device") {
      if (rest.empty()) throw Bad{"device needs a name"};
      // Checks the device before this one. It has to run before device_line_ changes, or its error
      // would carry the new device's line.
      finish_device();
      device_line_ = number;
      out_.devices.emplace_back();
      out_.devices.back().name = rest;
      return;
    }
    if (instance_line(w)) return;
    if (out_.devices.empty() || no_devices_) throw Bad{key + " outside a device block"};
    device_line(out_.devices.back(), w);
  }

  void finish() {
    finish_device();
    if (no_devices_ && !out_.devices.empty()) throw Bad{"no_devices together with devices"};
    if (!no_devices_ && out_.devices.empty()) out_.devices.emplace_back();
  }

 private:
  void finish_device() {
    if (out_.devices.empty()) return;
    try {
      check_device(out_.devices.back());
    } catch (Bad& bad) {
      // Caught by reference, so the plain throw passes on the same object with the line filled in.
      bad.line = device_line_;
      throw;
    }
  }

  bool instance_line(const Words& w) {
    for (const InstanceStatement& st : kInstanceStatements) {
      if (w[0] != st.key) continue;
      if (st.words) expect_words(w, st.words);
      st.apply(out_, no_devices_, w);
      return true;
    }
    return false;
  }

  static void device_line(PhysicalDeviceSpec& d, const Words& w) {
    for (const DeviceStatement& st : kDeviceStatements) {
      if (w[0] != st.key) continue;
      if (st.words) expect_words(w, st.words);
      return st.apply(d, w);
    }
    throw Bad{"unknown statement " + w[0]};
  }

  Scenario& out_;
  bool no_devices_ = false;
  int device_line_ = 0;  // line of the current device's `device` statement
};

}  // namespace

// Returns 0 on success, otherwise the number of the failing line, counted from 1. out is written
// only on success and error only on failure. Null or empty text is valid and gives one default
// device.
int parse_scenario(const char* text, Scenario& out, std::string& error) {
  Scenario result;
  Parser parser(result);
  std::stringstream lines(text ? text : "");
  int number = 0;
  try {
    for (std::string line; std::getline(lines, line);) {
      ++number;
      line = line.substr(0, line.find('#'));
      std::stringstream words(line);
      Words w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.empty()) continue;
      // rest keeps a name of several words in one piece: "device My GPU" has three words, and its
      // rest is "My GPU".
      const size_t start = line.find_first_not_of(" \t", line.find(w[0]) + w[0].size());
      std::string rest = start == std::string::npos ? "" : line.substr(start);
      // Drops the carriage return of CRLF lines as well. When only blanks are left, npos + 1 is 0
      // and all of it goes, so a device line without a name is noticed.
      rest.erase(rest.find_last_not_of(" \t\r") + 1);
      parser.line(w, rest, number);
    }
    parser.finish();
  } catch (const Bad& bad) {
    error = bad.what;
    // An error from finish() that has no line of its own is given the last line read. The floor of
    // 1 keeps a failure apart from 0, which means success.
    return bad.line ? bad.line : std::max(number, 1);
  }
  out = std::move(result);
  return 0;
}

}  // namespace fakevk
