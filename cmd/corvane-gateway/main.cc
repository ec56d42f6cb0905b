// corvane-gateway: a real gRPC gateway for tests, demos and operators trying the agent.
//
//   corvane-gateway serve --listen HOST:PORT --db FILE [--keys FILE]
//                         [--tls-cert FILE --tls-key FILE] [--rules DIR] [--admin]
//   corvane-gateway dump --db FILE
//   corvane-gateway fault --target HOST:PORT [--key-file FILE] [--ca FILE] [--method NAME]
//                         [--count N] [--message TEXT]
//                         (--unavailable | --unauthenticated | --reject | --code N |
//                          --delay-ms N | --clear)
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/logger.h"
#include "internal/base/strings.h"
#include "internal/gatewaysrv/server.h"
#include "internal/gatewaysrv/store.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"

namespace {

using namespace corvane;

// Goes to stderr with status 2 when the command is missing or unknown, or when its flags do not
// parse, and to stdout with status 0 when help is asked for.
constexpr std::string_view kUsage =
    "usage:\n"
    "  corvane-gateway serve --listen HOST:PORT --db FILE [--keys FILE]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--rules DIR] [--admin]\n"
    "  corvane-gateway dump --db FILE\n"
    "  corvane-gateway fault --target HOST:PORT [--key-file FILE] [--ca FILE] [--method NAME]\n"
    "                        [--count N] [--message TEXT]\n"
    "                        (--unavailable | --unauthenticated | --reject | --code N |\n"
    "                         --delay-ms N | --clear)\n";

// Exit status for a wrong command line. Failures while doing the work exit with 1, the default of
// fail(), so a script can tell the two apart.
constexpr int kUsageError = 2;

// Flags as "--name value" or "--name=value"; switches take no value.
struct Flags {
  // Flag names without the leading dashes. A switch is stored with an empty value, so has() is the
  // way to test it. A repeated flag keeps its last value.
  std::map<std::string, std::string> values;
  // Empty when parsing succeeded. Otherwise parsing stopped at the bad argument and values holds
  // only what came before it, so callers check this first.
  std::string error;

  // The fallback applies only when the flag is absent: "--db=" yields an empty string, not the
  // default.
  std::string get(const std::string& name, std::string fallback = {}) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool has(const std::string& name) const { return values.count(name) != 0; }
};

// Each command passes its own lists, so a flag of one command is unknown to another. For serve,
// {"--db", "a.db", "--admin"} gives db="a.db" and admin="".
Flags parseFlags(const std::vector<std::string>& args,
                 const std::vector<std::string>& with_value,
                 const std::vector<std::string>& switches) {
  Flags f;
  auto known = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--message=a=b" gives the name "message" and the value
    // "a=b".
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg.rfind("--", 0) != 0) {
      f.error = "argument inesperat: " + args[i];
      return f;
    }
    std::string name = arg.substr(2);
    // A switch written with a value, such as "--admin=1", matches neither branch and is reported
    // as an unknown option.
    if (known(switches, name) && !inline_value) {
      f.values[name] = "";
    } else if (known(with_value, name)) {
      if (inline_value) {
        f.values[name] = *inline_value;
      } else if (i + 1 < args.size()) {
        // Advancing i consumes the value so that the loop does not read it as a flag. It is taken
        // as it stands, even when it begins with "--".
        f.values[name] = args[++i];
      } else {
        f.error = "falta el valor de --" + name;
        return f;
      }
    } else {
      f.error = "opció desconeguda: " + args[i];
      return f;
    }
  }
  return f;
}

// Accepts the text only if the number reaches its end: "12ms" stops after 2 of 4 characters and
// gives nullopt. Empty, non-numeric and out-of-range text makes stoll throw, which also ends in
// nullopt.
std::optional<int64_t> parseInt(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    if (used == s.size()) {
      return v;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Returns the exit status, so a command can report and leave in one statement.
int fail(const std::string& msg, int code = 1) {
  std::cerr << "corvane-gateway: " << msg << "\n";
  return code;
}

int serve(const std::vector<std::string>& args) {
  // Before any thread starts, so that only the signal thread receives SIGINT and SIGTERM.
  platform::BlockTerminationSignals();
  Flags f = parseFlags(args, {"listen", "db", "keys", "tls-cert", "tls-key", "rules"}, {"admin"});
  if (!f.error.empty()) {
    return fail(f.error + "\n" + std::string(kUsage), kUsageError);
  }
  if (!f.has("listen")) {
    return fail("falta --listen HOST:PORT\n" + std::string(kUsage), kUsageError);
  }
  // True when exactly one of the two is given; both or neither pass.
  if (f.has("tls-cert") != f.has("tls-key")) {
    return fail("--tls-cert i --tls-key van junts", kUsageError);
  }
  // Without --db the file is gateway.db in the working directory, the same default that dump uses.
  gatewaysrv::Options opts{
      .Listen = f.get("listen"),
      .DB = f.get("db", "gateway.db"),
      .TLSCert = f.get("tls-cert"),
      .TLSKey = f.get("tls-key"),
      .RulesDir = f.get("rules"),
      .Admin = f.has("admin"),
      .Logger = base::Logger(),
  };
  if (f.has("keys")) {
    auto keys = gatewaysrv::ReadKeysFile(f.get("keys"));
    if (!keys.ok()) {
      return fail(keys.error().Message());
    }
    opts.Keys = std::move(*keys);
  }
  auto server = gatewaysrv::Server::Start(std::move(opts));
  if (!server.ok()) {
    return fail(server.error().Message());
  }
  std::printf("listening on %s\n", (*server)->Address().c_str());
  // Stdout is fully buffered when it is a pipe or a file. Without the flush, a program waiting for
  // this line to learn the address would not see it while the server runs.
  std::fflush(stdout);
  gatewaysrv::Server* s = server->get();
  // Declared after server and therefore destroyed before it, so the raw pointer held by the
  // handler does not outlive the server.
  platform::TerminationSignals signals([s](int) { s->Stop(); });
  s->Wait();
  return 0;
}

int dump(const std::vector<std::string>& args) {
  Flags f = parseFlags(args, {"db"}, {});
  if (!f.error.empty()) {
    return fail(f.error + "\n" + std::string(kUsage), kUsageError);
  }
  auto store = gatewaysrv::Store::Open(f.get("db", "gateway.db"), /*read_only=*/true);
  if (!store.ok()) {
    return fail(store.error().Message());
  }
  base::Error err = (*store)->ForEach([](const gatewaysrv::StoredEntry& e) {
    std::string line = gatewaysrv::EntryJSONLine(e);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  // Entries already written come out before any error message. A read that fails midway therefore
  // leaves partial output and status 1.
  std::fflush(stdout);
  if (err) {
    return fail(err.Message());
  }
  return 0;
}

int fault(const std::vector<std::string>& args) {
  Flags f =
      parseFlags(args,
                 {"target", "key-file", "ca", "method", "count", "message", "code", "delay-ms"},
                 {"unavailable", "unauthenticated", "reject", "clear"});
  if (!f.error.empty()) {
    return fail(f.error + "\n" + std::string(kUsage), kUsageError);
  }
  if (!f.has("target")) {
    return fail("falta --target HOST:PORT", kUsageError);
  }
  gatewaysrv::Fault rule;
  rule.Method = f.get("method");
  rule.Message = f.get("message");
  if (f.has("count")) {
    auto n = parseInt(f.get("count"));
    if (!n) {
      return fail("--count no és un enter", kUsageError);
    }
    rule.Count = *n;
  }
  // Counts the kinds of fault requested. Several may be combined in one rule: "--delay-ms 200
  // --unavailable" sets both Delay and Code.
  int modes = 0;
  if (f.has("unavailable")) {
    rule.Code = grpc::StatusCode::UNAVAILABLE;
    modes++;
  }
  if (f.has("unauthenticated")) {
    rule.Code = grpc::StatusCode::UNAUTHENTICATED;
    modes++;
  }
  // Checked after the two named switches, so an explicit code replaces theirs whatever the order
  // on the command line.
  if (f.has("code")) {
    auto n = parseInt(f.get("code"));
    // 0 is OK in gRPC and so not a failure; 16 is the last standard code. The check also keeps the
    // cast below within the enum.
    if (!n || *n < 1 || *n > 16) {
      return fail("--code ha de ser un codi gRPC entre 1 i 16", kUsageError);
    }
    rule.Code = static_cast<grpc::StatusCode>(*n);
    modes++;
  }
  if (f.has("reject")) {
    rule.Reject = true;
    modes++;
  }
  if (f.has("delay-ms")) {
    auto n = parseInt(f.get("delay-ms"));
    if (!n || *n < 0) {
      return fail("--delay-ms no és un enter positiu", kUsageError);
    }
    rule.Delay = std::chrono::milliseconds(*n);
    modes++;
  }
  // Stays empty for --clear, and that empty list is what gets sent. A --count or --message given
  // with --clear has no effect, because rule is not added.
  std::vector<gatewaysrv::Fault> rules;
  if (f.has("clear")) {
    if (modes != 0) {
      return fail("--clear no es combina amb cap altra fallada", kUsageError);
    }
  } else if (modes == 0) {
    return fail(
        "cal una fallada: --unavailable, --unauthenticated, --reject, --code, --delay-ms "
        "o --clear",
        kUsageError);
  } else {
    rules.push_back(rule);
  }
  // The key is read from a file: on the command line it would show in the process list.
  std::string key;
  if (f.has("key-file")) {
    auto text = base::ReadFile(f.get("key-file"));
    if (!text.ok()) {
      return fail("--key-file: " + text.error().Message());
    }
    // Only the first line counts, trimmed, so a final newline or carriage return does not become
    // part of the key. Without any newline, find returns npos and substr takes the whole text.
    key = std::string(base::TrimSpace(text->substr(0, text->find('\n'))));
  }
  // Reached only once every flag has been checked and the key file read, so a mistyped command
  // changes nothing on the target.
  base::Error err = gatewaysrv::SetRemoteFaults(f.get("target"), key, f.get("ca"), rules);
  if (err) {
    return fail(err.Message());
  }
  return 0;
}

}  // namespace

// Takes the first argument as the command and hands the rest to serve, dump or fault, whose result
// becomes the exit status. The two process-wide settings come first so that they are in place
// before a command uses gRPC or writes output.
int main(int argc, char** argv) {
  corvane::platform::QuietGRPCUnlessAsked();
  corvane::platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return kUsageError;
  }
  std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "serve") {
    return serve(args);
  }
  if (cmd == "dump") {
    return dump(args);
  }
  if (cmd == "fault") {
    return fault(args);
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::cout << kUsage;
    return 0;
  }
  return fail("ordre desconeguda: " + cmd + "\n" + std::string(kUsage), kUsageError);
}
