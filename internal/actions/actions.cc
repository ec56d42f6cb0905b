/*
 * Turns action requests into work on the local machine and reports each outcome as a Result.
 * Execute admits a fixed list of action types, dispatch picks the method for the type, and logDone
 * records how it ended. Targets of the firewall, process, service and user actions are validated
 * before a command is built or a process is looked up. Commands then pass through run, which folds
 * a failed start and a non-zero exit into one error text for the calling method to report or
 * ignore. The handler's own members are const, so concurrent calls share no changing state here.
 */
#include "internal/actions/actions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace corvane::actions {

namespace {

using base::Error;

// Action and Target stay empty on failure, so the JSON of a failed action carries just the status
// and the message.
Result failure(std::string message) {
  return Result{.Status = std::string(kStatusError), .Message = std::move(message)};
}

Result success(std::string_view action, std::string_view target) {
  return Result{.Status = std::string(kStatusOK),
                .Action = std::string(action),
                .Target = std::string(target)};
}

// The final element of a path; a deleted executable's " (deleted)" mark is not part of it.
std::string_view exeBaseName(std::string_view exe) {
  if (exe.ends_with(" (deleted)")) {
    exe.remove_suffix(10);
  }
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole text is kept.
  // "/usr/sbin/cron (deleted)" first loses its 10-character mark and then yields "cron".
  return exe.substr(exe.find_last_of('/') + 1);
}

}  // namespace

nlohmann::ordered_json ToJSON(const Request& r) {
  nlohmann::ordered_json j;
  // These two keys are written even when empty, unlike the two below.
  j["action_type"] = r.ActionType;
  j["target"] = r.Target;
  if (!r.OrchestratorIP.empty()) {
    j["orchestrator_ip"] = r.OrchestratorIP;
  }
  if (!r.Reason.empty()) {
    j["reason"] = r.Reason;
  }
  return j;
}

base::Result<Request> RequestFromJSON(const nlohmann::ordered_json& body) {
  // A null body passes this check as well as an object; arrays, numbers and text are refused here.
  if (!body.is_object() && !body.is_null()) {
    return Error(fmt::format("s'esperava un objecte JSON, no {}", base::json::TypeName(body)),
                 base::Code::kInvalidArgument);
  }
  Request r;
  base::json::FieldReader fields(body);
  for (auto [key, out] : {std::pair{"action_type", &r.ActionType},
                          std::pair{"target", &r.Target},
                          std::pair{"orchestrator_ip", &r.OrchestratorIP},
                          std::pair{"reason", &r.Reason}}) {
    // The first bad field ends the reading, in the order listed above, and the partly filled
    // request is dropped.
    if (Error err = fields.String(key, *out)) {
      return err;
    }
  }
  return r;
}

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["status"] = r.Status;
  for (auto [key, value] : {std::pair{"action", &r.Action},
                            std::pair{"target", &r.Target},
                            std::pair{"dest", &r.Dest},
                            std::pair{"message", &r.Message}}) {
    if (!value->empty()) {
      j[key] = *value;
    }
  }
  return j;
}

Handler::Handler(const base::Logger& log, Options opts, Facilities f)
    : log_(log.With({{"component", "actions"}})), opts_(std::move(opts)), f_(f) {}

Result Handler::Execute(const base::Context& ctx,
                        std::string_view action_type,
                        std::string_view target,
                        std::string_view /*orchestrator_ip*/,
                        std::string_view reason) {
  // This list guards dispatch, whose last line treats whatever is left over as a restore. A name
  // added here without its own branch there would run as "restore_quarantine" with the given
  // target.
  static constexpr std::string_view kKnown[] = {"block_ip",
                                                "unblock_ip",
                                                "kill_process",
                                                "stop_service",
                                                "start_service",
                                                "disable_user",
                                                "isolate_host",
                                                "unisolate_host",
                                                "quarantine_file",
                                                "restore_quarantine"};
  if (std::find(std::begin(kKnown), std::end(kKnown), action_type) == std::end(kKnown)) {
    // The {:?} format quotes and escapes the text, so control characters in a request can't break
    // up the message. This return comes before logDone, so an unknown type leaves no "acció
    // executada" entry.
    return failure(fmt::format("acció desconeguda: {:?}", action_type));
  }
  Result r = dispatch(ctx, action_type, target, reason);
  logDone(action_type, target, r);
  return r;
}

Result Handler::QuarantineScanned(const base::Context& ctx,
                                  std::string_view path,
                                  std::string_view rule,
                                  platform::FileID scanned) {
  // Goes straight to quarantine because Execute has no way to pass a file identity; the log entry
  // uses the same action name, so both routes look alike in the log.
  Result r = quarantine(ctx, path, rule, scanned);
  logDone("quarantine_file", path, r);
  return r;
}

void Handler::logDone(std::string_view action, std::string_view target, const Result& r) const {
  log_.Info("acció executada", {{"action", action}, {"target", target}, {"status", r.Status}});
}

Result Handler::dispatch(const base::Context& ctx,
                         std::string_view action_type,
                         std::string_view target,
                         std::string_view reason) {
  const bool windows = opts_.Tools == Tools::kWindows;
  if (action_type == "block_ip") {
    return blockIP(ctx, target);
  }
  if (action_type == "unblock_ip") {
    return unblockIP(ctx, target);
  }
  if (action_type == "kill_process") {
    return killProcess(ctx, target);
  }
  if (action_type == "stop_service" || action_type == "start_service") {
    // The name becomes a command argument, so it is checked before any command is built.
    if (!ValidName(target)) {
      return failure(fmt::format("nom de servei invàlid: {:?}", target));
    }
    const bool stop = action_type == "stop_service";
    Command argv =
        windows ? (stop ? windows_tools::StopService(target) : windows_tools::StartService(target))
                : (stop ? linux_tools::StopService(target) : linux_tools::StartService(target));
    return runNamed(ctx, action_type, target, argv);
  }
  if (action_type == "disable_user") {
    if (!ValidName(target)) {
      return failure(fmt::format("nom d'usuari invàlid: {:?}", target));
    }
    return runNamed(
        ctx,
        action_type,
        target,
        windows ? windows_tools::DisableUser(target) : linux_tools::DisableUser(target));
  }
  if (action_type == "isolate_host" || action_type == "unisolate_host") {
    return failure(
        fmt::format("isolate_host encara no implementat a {}", PlatformWord(opts_.Tools)));
  }
  if (action_type == "quarantine_file") {
    // The request's reason serves as the rule name, and nullopt says that no earlier scan fixed
    // which file the path must lead to.
    return quarantine(ctx, target, reason, std::nullopt);
  }
  return restoreQuarantine(target);
}

Result Handler::runNamed(const base::Context& ctx,
                         std::string_view action,
                         std::string_view target,
                         const Command& argv) {
  if (Error err = run(ctx, argv)) {
    return failure(err.Message());
  }
  return success(action, target);
}

base::Result<platform::CommandResult> Handler::runForOutput(const base::Context& ctx,
                                                            const Command& argv) const {
  // Hands back the raw result: a non-zero exit is not an error here, so the caller must check
  // exit_code before using the output.
  return f_.Runner.Run(ctx, argv, kCommandTimeout);
}

Error Handler::run(const base::Context& ctx,
                   const Command& argv,
                   std::chrono::milliseconds limit) const {
  auto res = f_.Runner.Run(ctx, argv, limit);
  Error err;
  std::string output;
  if (!res.ok()) {
    err = res.error();
  } else {
    // Both streams, as one text: the tools write their complaints to either.
    output = res->out + res->err;
    if (res->exit_code == 0) {
      return Error();
    }
    err = Error(fmt::format("exit status {}", res->exit_code));
  }
  // Both failure kinds end here, for example "nft: exit status 1 (some complaint)"; when the
  // command gave no result the brackets are empty. The program name is read from argv.front(), so
  // argv must not be empty.
  return base::Errorf("{}: {} ({})", argv.front(), err, base::TrimSpace(output));
}

Result Handler::blockIP(const base::Context& ctx, std::string_view target) {
  if (!ValidAddress(target)) {
    return failure(fmt::format("adreça IP invàlida: {:?}", target));
  }
  // The first failure ends the action; a rule already added stays.
  for (const Command& argv : opts_.Tools == Tools::kWindows ? windows_tools::BlockAddress(target)
                                                            : linux_tools::BlockAddress(target)) {
    // The time limit applies to each command separately, so blocking with two commands may take up
    // to twice kCommandTimeout.
    if (Error err = run(ctx, argv)) {
      return failure(err.Message());
    }
  }
  return success("block_ip", target);
}

Result Handler::unblockIP(const base::Context& ctx, std::string_view target) {
  if (!ValidAddress(target)) {
    return failure(fmt::format("adreça IP invàlida: {:?}", target));
  }
  // The deletions' outcomes do not matter: an address that was never blocked is unblocked.
  if (opts_.Tools == Tools::kWindows) {
    for (const Command& argv : windows_tools::UnblockAddress(target)) {
      (void)run(ctx, argv);
    }
    return success("unblock_ip", target);
  }
  // nftables deletes rules by handle: the listing tells which rules carry the address's names.
  auto listing = runForOutput(ctx, linux_tools::ListFirewallRules());
  // The rule handles are taken from this text, so it is parsed only when the listing command
  // succeeded.
  if (listing.ok() && listing->exit_code == 0) {
    for (const Command& argv : linux_tools::DeleteAddressRules(listing->out, target)) {
      (void)run(ctx, argv);
    }
  }
  return success("unblock_ip", target);
}

Result Handler::killProcess(const base::Context& ctx, std::string_view target) {
  if (!ValidName(target)) {
    return failure(fmt::format("nom de procés invàlid: {:?}", target));
  }
  if (opts_.Tools == Tools::kWindows) {
    return runNamed(ctx, "kill_process", target, windows_tools::KillProcess(target));
  }
  if (Error err = killByName(target)) {
    return failure(err.Message());
  }
  return success("kill_process", target);
}

// Every process whose executable's file name is `name`, except this one, ends at once. Like a
// forced kill by image name, the action fails when no process had that name or one refused.
Error Handler::killByName(std::string_view name) {
  auto list = f_.Processes.List();
  if (!list.ok()) {
    return base::Errorf("llistant els processos: {}", list.error());
  }
  // The agent's own executable could match the requested name, and ending it would cut off the
  // action before it reports.
  const int32_t self = f_.Processes.SelfPID();
  int killed = 0;
  std::vector<std::string> refused;
  for (const auto& p : *list) {
    if (p.PID == self) {
      continue;
    }
    auto exe = f_.Processes.ExePath(p.PID);
    // The executable's path decides when it can be read; otherwise the name from the process list
    // stands in. The view points into exe or p, so both must stay alive until the comparison is
    // done.
    const std::string_view base = exe.ok() ? exeBaseName(*exe) : std::string_view(p.Name);
    if (base != name) {
      continue;
    }
    if (Error err = f_.Processes.Terminate(p.PID)) {
      // A process that ended by itself meanwhile is what was asked for.
      if (!err.Is(base::Code::kNotFound)) {
        refused.push_back(err.Message());
      }
      continue;
    }
    ++killed;
  }
  // Refusals are checked before the count: with three matches, two ended and one refused, the
  // action fails and lists the one refusal, while the two stay ended.
  if (!refused.empty()) {
    return Error(fmt::format(
        "no s'han pogut aturar tots els processos {:?}: {}", name, fmt::join(refused, "; ")));
  }
  if (killed == 0) {
    // killProcess passes on just the message, so the kNotFound code does not reach the Result.
    return Error(fmt::format("cap procés amb el nom {:?}", name), base::Code::kNotFound);
  }
  return Error();
}

}  // namespace corvane::actions
