// The status panel: a read-only HTML page for people at the machine, and the status dictionary it
// polls, served over plain HTTP on the loopback address without a key. It offers nothing that
// changes anything.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"

namespace corvane::api {

// Returns the status dictionary encoded as one JSON object; called on the server's threads, so it
// guards itself.
using StatusFunc = std::function<std::string()>;

// The page as built into the program, with its version marker "__PANEL_BUILD__" in place.
std::string_view PanelPageTemplate();

// The page as served: the first "__PANEL_BUILD__" replaced by `version`.
std::string PanelPage(std::string_view version);

class PanelServer {
 public:
  // Listens on `bind`:`port` (port 0 picks a free one). A `bind` that is not a loopback address
  // is replaced by 127.0.0.1: the panel asks for no key, so it never listens beyond this machine.
  // `log` should carry component=panel.
  PanelServer(std::string bind, int port, StatusFunc status, base::Logger log);
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Serves until `ctx` ends. A failure to listen is logged ("tauler HTML no ha pogut arrencar")
  // and ends the call; the agent goes on without a panel. Always returns no error.
  base::Error Run(const base::Context& ctx);

  // The port listened on, once Run is listening; 0 when `timeout` passed first or Run failed.
  int WaitListening(std::chrono::milliseconds timeout);

 private:
  void setListening(int port);

  std::string bind_;
  int port_;
  StatusFunc status_;
  base::Logger log_;
  const std::string page_;

  base::Mutex mu_;
  base::CondVar cv_;
  int listening_port_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::api
