// In-memory process and connection tables for tests that need processes or connections this
// machine cannot show (Windows paths, states a test cannot produce on loopback).
#pragma once

#include <map>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/netconn.h"
#include "internal/platform/process.h"

namespace corvane::platform::fake {

class Processes final : public platform::Processes {
 public:
  struct Process {
    ProcessInfo Info;
    base::Result<std::string> Exe = std::string();
    base::Result<std::string> User = std::string();
    base::Result<std::vector<std::string>> Args = std::vector<std::string>();
  };

  void Add(Process p);
  // The process ends.
  void Remove(int32_t pid);
  void FailList(base::Error err);
  void SetSelfPID(int32_t pid);
  // How many times List was called (a search through every process).
  size_t ListCalls();

  base::Result<std::vector<ProcessInfo>> List() override;
  base::Result<ProcessInfo> Get(int32_t pid) override;
  int32_t SelfPID() override;
  base::Result<std::string> ExePath(int32_t pid) override;
  base::Result<std::string> UserName(int32_t pid) override;
  base::Result<std::vector<std::string>> CommandLine(int32_t pid) override;
  // Removes the process from the table and records its PID; `FailTerminate` makes it refuse.
  base::Error Terminate(int32_t pid) override;

  void FailTerminate(int32_t pid, base::Error err);
  std::vector<int32_t> Terminated();

 private:
  base::Mutex mu_;
  std::map<int32_t, Process> procs_ GUARDED_BY(mu_);
  base::Error list_err_ GUARDED_BY(mu_);
  std::map<int32_t, base::Error> terminate_err_ GUARDED_BY(mu_);
  std::vector<int32_t> terminated_ GUARDED_BY(mu_);
  int32_t self_pid_ GUARDED_BY(mu_) = 0;
  size_t lists_ GUARDED_BY(mu_) = 0;
};

class Connections final : public platform::Connections {
 public:
  void Set(std::vector<Connection> conns);
  void Fail(base::Error err);
  base::Result<std::vector<Connection>> List() override;

 private:
  base::Mutex mu_;
  std::vector<Connection> conns_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
