#include "clean_run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "fakevk/fakevk.h"
#include "result_commands.h"
#include "stand_in_objects.h"

namespace sweep {

namespace {

// One word per value; doubles in hexadecimal so that they come back bit for bit.
void put_field(std::ostringstream& out, const ref::Field& f) {
  out << f.size();
  char word[40];
  for (double v : f) {
    std::snprintf(word, sizeof word, " %a", v);
    out << word;
  }
  out << "\n";
}

ref::Field get_field(std::istringstream& in) {
  size_t n = 0;
  in >> n;
  ref::Field f(n);
  for (double& v : f) {
    // Stream extraction of doubles does not reliably accept the hexadecimal form; strtod does.
    std::string word;
    in >> word;
    v = std::strtod(word.c_str(), nullptr);
  }
  return f;
}

std::string measure(Operation op, Start start, Memory memory) {
  bool ok = fakevk_script(scenario_of(memory)) == 0;
  if (start == Start::Warm) {
    ref::Field w = warm_up_input();
    ok = run(op, w) == 0;
  }
  // Counting differences leaves out the warm-up's calls; the counts are written before the
  // recovery run to leave out its calls too.
  std::map<std::string, int> before;
  for (const std::string& c : result_commands()) before[c] = fakevk_calls(c.c_str());
  ref::Field faulted = faulted_input();
  ok = run(op, faulted) == 0 && ok;
  std::ostringstream out;
  for (const std::string& c : result_commands())
    out << c << " " << fakevk_calls(c.c_str()) - before[c] << "\n";
  ref::Field recovery = recovery_input();
  ok = run(op, recovery) == 0 && ok;
  put_field(out, faulted);
  put_field(out, recovery);
  out << fakevk_error_count() << "\n" << live_kinds() << "\n";
  return std::string(ok ? "1" : "0") + "\n" + out.str();
}

// Runs measure() in a child and returns its text ("" if the child failed).
std::string measure_in_child(Operation op, Start start, Memory memory) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string text = measure(op, start, memory);
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);  // no exit handlers: the copy of the library is simply dropped
  }
  // While the parent holds a write end, read() never reports end of file.
  close(fds[1]);
  std::string text;
  char chunk[4096];
  // Drained before waitpid(): text beyond the pipe's capacity would otherwise block the child in
  // write() while the parent waits.
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "";
  return text;
}

// Every sweep case is a process of its own, and each lists its cases from
// every clean run: measured once, they are kept beside the test program for
// the other processes, in a directory named by the builds of the test
// program and the stand-in (a rebuild of either measures anew). "" where
// that cannot be told.
std::string kept_path(Operation op, Start start, Memory memory) {
  struct stat self{}, stand_in{};
  if (stat("/proc/self/exe", &self) != 0 || stat(VORN_FAKEVK_DIR "/libvulkan.so.1", &stand_in) != 0)
    return "";
  const auto stamp = [](const struct stat& s) {
    return std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + "." +
           std::to_string(s.st_size);
  };
  const std::string dir = std::string(VORN_FAKEVK_DIR) + "/fault_sweep_clean_runs";
  const std::string build = dir + "/" + stamp(self) + "_" + stamp(stand_in);
  mkdir(dir.c_str(), 0755);
  mkdir(build.c_str(), 0755);
  return build + "/" + name_of(op) + "_" + name_of(start) + "_" +
         (memory == Memory::Staged ? "staged" : "direct");
}

// The kept text, or a new measurement kept for the next process (written
// whole under another name, then renamed, so a reader sees all of it or
// nothing).
std::string kept_measurement(Operation op, Start start, Memory memory) {
  const std::string path = kept_path(op, start, memory);
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in && (text << in.rdbuf())) return text.str();
  }
  const std::string text = measure_in_child(op, start, memory);
  if (!path.empty() && !text.empty()) {
    const std::string temporary = path + "." + std::to_string(getpid());
    if (std::ofstream(temporary, std::ios::binary) << text) std::rename(temporary.c_str(), path.c_str());
    std::remove(temporary.c_str());
  }
  return text;
}

CleanRun parse(const std::string& text) {
  CleanRun r;
  if (text.empty()) return r;
  std::istringstream in(text);
  in >> r.ok;
  for (size_t i = 0; i < result_commands().size(); ++i) {
    std::string name;
    int n = 0;
    in >> name >> n;
    r.calls[name] = n;
  }
  r.faulted_output = get_field(in);
  r.recovery_output = get_field(in);
  in >> r.use_errors >> std::ws;
  std::getline(in, r.live_kinds);
  return r;
}

}  // namespace

const CleanRun& clean_run(Operation op, Start start, Memory memory) {
  static std::map<std::tuple<Operation, Start, Memory>, CleanRun> cache;
  const auto key = std::make_tuple(op, start, memory);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, parse(kept_measurement(op, start, memory))).first;
  return it->second;
}

}  // namespace sweep
