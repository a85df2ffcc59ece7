// The programs the client's tests start, as paths in UTF-8. The build names
// them; on Windows, where a test may run on another machine than the one
// that built it, they are found from the test's own folder instead.
#pragma once

#include <string>

namespace client_test {

const std::string& worker_program();  // the real worker
const std::string& kiln_send_program();
const std::string& fake_worker_program();  // see fake_worker.cpp

}  // namespace client_test
