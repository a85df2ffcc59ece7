/*
 * Keeps each thread's diagnostic name thread-locally, so setting it affects only the calling
 * thread.
 */
#include "platform/thread_name.hpp"

#include <string>

namespace kiln {

namespace {

thread_local std::string t_thread_name = "<unnamed>";

}  // namespace

void set_current_thread_name(std::string_view name) { t_thread_name = name; }
// The view stays valid until this thread sets a new name.
std::string_view current_thread_name() { return t_thread_name; }

}  // namespace kiln
