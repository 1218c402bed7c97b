#include "support/postgres_server.h"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/process.h"

namespace tapwise::testing {
namespace {

constexpr const char* kRole = "tapwise";
constexpr const char* kOwner = "nobody";

// Runs argv (argv[0] a full path) in cwd, waits, and returns its exit status (-1 when it
// could not run); standard output and error go to *output.
int Run(const std::vector<std::string>& argv, const std::string& cwd, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newest installed server's program folder, e.g. /usr/lib/postgresql/15/bin.
std::string ServerBinaries() {
  glob_t found{};
  std::string bin;
  if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
    // Sorted by glob; the last has the highest major version (single-digit ones aside,
    // which Debian no longer ships).
    bin = std::filesystem::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
  }
  ::globfree(&found);
  return bin;
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::Start(std::string* error, PostgresOptions options) {
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  server->options_ = options;
  if (!server->Init(error)) return nullptr;
  // A port found free may be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreePort();
    if (server->StartServer(error)) return server;
  }
  return nullptr;
}

PostgresServer* PostgresServer::Shared() {
  static std::string error;
  static std::unique_ptr<PostgresServer> shared = Start(&error);
  if (!shared) ADD_FAILURE() << "cannot start PostgreSQL: " << error;
  return shared.get();
}

std::vector<std::string> PostgresServer::AsOwner(std::vector<std::string> argv) const {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> wrapped = {"/usr/sbin/runuser", "-u", kOwner, "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool PostgresServer::Init(std::string* error) {
  bin_ = ServerBinaries();
  if (bin_.empty()) {
    *error = "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)";
    return false;
  }
  char tmpl[] = "/tmp/tapwise-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  root_ = tmpl;
  if (::geteuid() == 0) {
    // initdb refuses to run as root: the cluster belongs to an unprivileged user.
    struct passwd* owner = ::getpwnam(kOwner);
    if (owner == nullptr || ::chown(root_.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      *error = std::string("cannot give ") + root_ + " to " + kOwner;
      return false;
    }
  }

  // The watchdog: a shell that waits for the end of its standard input (this process's
  // end of the pipe closes when the process ends, however it ends), then stops the server
  // and removes the folder. Its own session keeps it out of the test runner's kills.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = "cannot make the watchdog's pipe";
    return false;
  }
  std::string stop;
  for (const auto& a :
       AsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w", "stop"}))
    stop += "'" + a + "' ";
  const std::string script = "cat >/dev/null; " + stop + ">/dev/null 2>&1; rm -rf '" + root_ + "'";
  pid_t watchdog = ::fork();
  if (watchdog == 0) {
    ::setsid();
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  watchdog_fd_ = fds[1];

  password_ = RandomHex(16);
  const std::string pwfile = root_ + "/password";
  std::ofstream(pwfile) << password_ << "\n";
  ::chmod(pwfile.c_str(), 0644);
  std::string out;
  int rc =
      Run(AsOwner({bin_ + "/initdb", "-D", root_ + "/data", "-U", kRole, "--auth=scram-sha-256",
                   "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale", "--no-sync"}),
          root_, &out);
  if (rc != 0) {
    *error = "initdb failed: " + out;
    return false;
  }
  return true;
}

bool PostgresServer::StartServer(std::string* error) {
  std::string settings = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                         " -c unix_socket_directories='' -c max_connections=300";
  if (options_.fast_and_unsafe) settings += " -c fsync=off -c synchronous_commit=off";
  std::string out;
  int rc = Run(AsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-l", root_ + "/server.log", "-w",
                        "-t", "60", "-o", settings, "start"}),
               root_, &out);
  running_ = rc == 0;
  if (!running_ && error != nullptr) {
    *error = "pg_ctl start failed: " + out + ReadFile(root_ + "/server.log");
  }
  return running_;
}

PostgresServer::~PostgresServer() {
  if (running_) Stop();
  if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string PostgresServer::URL(const std::string& database) const {
  return std::string("postgres://") + kRole + ":" + password_ +
         "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::DatabaseOf(const std::string& url) {
  return url.substr(url.rfind('/') + 1);
}

std::string PostgresServer::CreateDatabase() {
  std::string name = "tapwise_" + std::to_string(++databases_);
  // A locale that folds letters beyond ASCII, as teams' servers usually have, so that a
  // query leaning on the "C" locale of the cluster would show up.
  Query("postgres",
        "CREATE DATABASE " + name +
            " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C.utf8' LC_CTYPE 'C.utf8'");
  return URL(name);
}

bool PostgresServer::Stop(std::string* error) {
  std::string out;
  int rc = Run(AsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-m", "fast", "-w", "stop"}),
               root_, &out);
  if (rc == 0) running_ = false;
  if (rc != 0 && error != nullptr) *error = "pg_ctl stop failed: " + out;
  return rc == 0;
}

bool PostgresServer::Resume(std::string* error) { return StartServer(error); }

bool PostgresServer::CopyFrom(const std::string& database, const std::string& target,
                              const std::string& path, std::string* error) const {
  std::string quoted;
  for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  std::string out;
  int rc = Run({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", URL(database), "-c",
                "\\copy " + target + " FROM '" + quoted + "'"},
               "", &out);
  if (rc != 0 && error != nullptr) *error = out;
  return rc == 0;
}

std::string PostgresServer::Query(const std::string& database, const std::string& sql) const {
  std::string out;
  int rc = Run({bin_ + "/psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-d",
                URL(database), "-c", sql},
               "", &out);
  if (rc != 0) ADD_FAILURE() << "psql failed (" << rc << ") for: " << sql << "\n" << out;
  return out;
}

}  // namespace tapwise::testing
