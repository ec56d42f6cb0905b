/*
 * Plays the system's process and connection tables from memory: a test fills them and arms errors,
 * and the code under test reads them through the platform interfaces. Each method locks its
 * object's mutex and returns copies, so a result does not change when the table does later.
 * Processes are keyed by PID, and looking up an absent one gives a kNotFound error. Armed errors
 * are checked before the tables and leave their contents alone.
 */
#include "internal/platform/fake/process.h"

#include "internal/base/mutex.h"

namespace corvane::platform::fake {

namespace {
base::Error noSuchProcess(int32_t pid) {
  return base::Error("el procés " + std::to_string(pid) + " no existeix", base::Code::kNotFound);
}
}  // namespace

void Processes::Add(Process p) {
  base::MutexLock lock(mu_);
  int32_t pid = p.Info.PID;
  // Adding a PID that is already there replaces the whole entry. A refusal armed with
  // FailTerminate is kept apart from the entry, so it survives both this and Remove.
  procs_.insert_or_assign(pid, std::move(p));
}

void Processes::Remove(int32_t pid) {
  base::MutexLock lock(mu_);
  procs_.erase(pid);
}

void Processes::SetSelfPID(int32_t pid) {
  base::MutexLock lock(mu_);
  self_pid_ = pid;
}

int32_t Processes::SelfPID() {
  base::MutexLock lock(mu_);
  return self_pid_;
}

size_t Processes::ListCalls() {
  base::MutexLock lock(mu_);
  return lists_;
}

base::Result<ProcessInfo> Processes::Get(int32_t pid) {
  base::MutexLock lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) {
    return noSuchProcess(pid);
  }
  return it->second.Info;
}

void Processes::FailList(base::Error err) {
  base::MutexLock lock(mu_);
  list_err_ = std::move(err);
}

base::Result<std::vector<ProcessInfo>> Processes::List() {
  base::MutexLock lock(mu_);
  // Counted before the error check, so failed listings show in ListCalls too.
  lists_++;
  if (list_err_) {
    return list_err_;
  }
  std::vector<ProcessInfo> out;
  // The map is ordered, so processes come out by ascending PID, whatever the order they were added
  // in.
  for (const auto& [pid, p] : procs_) {
    out.push_back(p.Info);
  }
  return out;
}

base::Result<std::string> Processes::ExePath(int32_t pid) {
  base::MutexLock lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) {
    return noSuchProcess(pid);
  }
  // Exe is itself a Result, so a process can exist and still answer with an error here; User and
  // Args work the same way.
  return it->second.Exe;
}

base::Result<std::string> Processes::UserName(int32_t pid) {
  base::MutexLock lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) {
    return noSuchProcess(pid);
  }
  return it->second.User;
}

base::Result<std::vector<std::string>> Processes::CommandLine(int32_t pid) {
  base::MutexLock lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) {
    return noSuchProcess(pid);
  }
  return it->second.Args;
}

base::Error Processes::Terminate(int32_t pid) {
  base::MutexLock lock(mu_);
  // Looked up before the table, so an armed PID refuses even when no such process was added. The
  // process stays listed and is not recorded as terminated.
  if (auto err = terminate_err_.find(pid); err != terminate_err_.end()) {
    return err->second;
  }
  if (procs_.erase(pid) == 0) {
    return noSuchProcess(pid);
  }
  // Reached only when an entry was really erased, so terminating the same PID twice records it
  // once and the second call gives kNotFound.
  terminated_.push_back(pid);
  return base::Ok();
}

void Processes::FailTerminate(int32_t pid, base::Error err) {
  base::MutexLock lock(mu_);
  terminate_err_[pid] = std::move(err);
}

std::vector<int32_t> Processes::Terminated() {
  base::MutexLock lock(mu_);
  return terminated_;
}

void Connections::Set(std::vector<Connection> conns) {
  base::MutexLock lock(mu_);
  conns_ = std::move(conns);
}

void Connections::Fail(base::Error err) {
  base::MutexLock lock(mu_);
  err_ = std::move(err);
}

base::Result<std::vector<Connection>> Connections::List() {
  base::MutexLock lock(mu_);
  if (err_) {
    return err_;
  }
  return conns_;
}

}  // namespace corvane::platform::fake
