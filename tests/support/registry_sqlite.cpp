#include "support/registry_sqlite.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/tools.h"

namespace support {

std::string sqlite_command(const std::string& db_path, const std::string& sql) {
  if (tool_path("sqlite3").empty()) {
    ADD_FAILURE() << missing_tool_message("sqlite3");
    return "<error>";
  }
  int out[2];
  if (::pipe(out) != 0) return "<error>";
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"),
                             const_cast<char*>(db_path.c_str()), const_cast<char*>(sql.c_str()),
                             nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "<error>";
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<error>";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace support
