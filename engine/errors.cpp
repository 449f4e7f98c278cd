// The calling thread's last error.
#include "engine/engine.h"

namespace vg {

namespace {
// Code 0 with empty text is the cleared state; one thread's calls leave every other thread's pair
// alone.
thread_local int t_err_code = 0;
thread_local std::string t_err_text;
}  // namespace

void set_error(int code, const std::string& text) {
  t_err_code = code;
  t_err_text = text;
}

void clear_error() {
  t_err_code = 0;
  t_err_text.clear();
}

int last_error_code() { return t_err_code; }
// Returns a reference, so this thread's next set_error or clear_error changes the text behind it.
const std::string& last_error_text() { return t_err_text; }

}  // namespace vg
