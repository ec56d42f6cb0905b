/*
 * Drives the tray icon: each timer tick fetches the agent's status on a background thread, stores
 * it under `mu_` and posts a message, and the handler for that message updates icon, tip, menu and
 * alerts. Menu commands take what they need from the last status, ask for confirmation where the
 * change is risky, and do the slow call in a background task. Tasks report back by queueing a
 * balloon and posting to the shell, not by drawing it themselves. The context cancelled at the end
 * of Run cuts their sleeps short so they can be joined.
 */
#include "internal/tray/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace corvane::tray {

using platform::BalloonIcon;
using platform::MenuItem;

namespace {

constexpr std::string_view kTitle = "Corvane";
// Appended to the result of changes after which the agent restarts, so the messages share one
// ending.
constexpr std::string_view kAgentRestarting = ". L'agent s'està reiniciant…";

constexpr std::string_view kConfirmSysmonOnTitle = "Corvane — Sysmon";
constexpr std::string_view kConfirmSysmonOn =
    "Sysmon permet detectar processos de vida curta: sense ell, 26 patrons de detecció queden "
    "inactius.\n\nEs descarregarà de Microsoft, se'n verificarà la signatura i s'instal·larà un "
    "CONTROLADOR AL NUCLI. Això afecta l'estabilitat de la màquina i en alguns entorns requereix "
    "aprovació prèvia.\n\nVols continuar?";
constexpr std::string_view kConfirmSysmonOff =
    "Es deixarà de gestionar Sysmon, però el servei que ja està instal·lat NO es desinstal·larà: "
    "per treure'l cal executar «Sysmon64.exe -u» com a administrador.\n\nVols continuar?";
constexpr std::string_view kConfirmRestoreTitle = "Corvane — Restaurar de la quarantena";
constexpr std::string_view kConfirmRestore =
    "Això treu el fitxer de la quarantena i el torna a la seva ruta original.\n\nSi la detecció "
    "era certa (no un fals positiu), tornaràs a exposar el binari maliciós a la màquina.\n\nVols "
    "continuar?";
constexpr std::string_view kConfirmContainmentTitle = "Corvane — Contenció autònoma";
constexpr std::string_view kConfirmContainment =
    "En activar la contenció, Corvane pot MATAR PROCESSOS de manera autònoma davant de "
    "deteccions crítiques inequívoques.\n\nAquesta acció és DESTRUCTIVA i IRREVERSIBLE: un error "
    "podria aturar un procés legítim de producció.\n\nEl motor aplica salvaguardes "
    "(re-verificació d'identitat, llista blanca de processos intocables, límit de ritme), però "
    "és una funció EXPERIMENTAL. Usa-la només en entorns controlats i amb còpia de "
    "seguretat.\n\nVols continuar?";
constexpr std::string_view kConfirmShutdownTitle = "Corvane — aturada completa";
constexpr std::string_view kConfirmShutdown =
    "Això aturarà el servei de Corvane i tancarà la icona.\n\nL'equip quedarà SENSE protecció "
    "fins que es torni a arrencar (des de Serveis de Windows o reiniciant l'equip).\n\nVols "
    "aturar Corvane per complet?";
constexpr std::string_view kConfirmKeyTitle = "Corvane — clau API";

MenuItem separator() { return MenuItem{.Separator = true}; }
MenuItem disabled(std::string text) { return MenuItem{.Text = std::move(text), .Disabled = true}; }
MenuItem entry(std::string text, int id) { return MenuItem{.Text = std::move(text), .Id = id}; }

}  // namespace

// Cuts UTF-8 text to a limit counted in UTF-16 units, without splitting a character. Characters
// above U+FFFF count as two: a text of "a", "é" and an emoji needs 4 units, so a limit of 3 keeps
// "aé", which is 3 bytes. A limit of 0 gives an empty string.
std::string CutUTF16(std::string_view s, size_t units) {
  size_t used = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t size = 0;
    char32_t r = base::DecodeRune(s.substr(pos), size);
    const size_t need = r > 0xFFFF ? 2 : 1;
    if (used + need > units) {
      break;
    }
    used += need;
    pos += size;
  }
  return std::string(s.substr(0, pos));
}

// Recognises a refused connection by the wording of the error, in lower case, since no code is
// examined. completeShutdown uses it to take an agent that does not answer as one already stopped;
// a success is never unreachable.
bool IsAgentUnreachable(const base::Error& err) {
  if (!err) {
    return false;
  }
  const std::string text = base::ToLowerASCII(err.Message());
  for (std::string_view part : {"connectex",
                                "connection refused",
                                "actively refused",
                                "no connection could be made",
                                "target machine"}) {
    if (text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

App::App(AppOptions opts)
    : o_(std::move(opts)),
      log_(o_.Log),
      shell_(*o_.Shell),
      provider_(*o_.Provider),
      clock_(*o_.Clock) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

App::~App() {
  cancel_();
  base::MutexLock lock(tasks_mu_);
  tasks_.clear();  // joins
}

// Runs a task on its own thread. A task may call this itself, as those that end with refresh() do:
// its own flag is still false at that point, so the sweep does not try to join the thread it is
// running on.
void App::later(std::function<void(const base::Context&)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(tasks_mu_);
  // Tasks that ended are joined here, so a tray that runs for weeks keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->second->load() ? tasks_.erase(it) : std::next(it);
  }
  tasks_.emplace_back(std::jthread([this, done, task = std::move(task)] {
                        task(ctx_);
                        // Set after the task has returned, so a thread found finished needs
                        // nothing more from the app and joining it under the lock is brief.
                        done->store(true);
                      }),
                      done);
}

// Blocks in the shell's loop until it is told to quit. Failing to open the shell, draw the first
// icon or add it ends the run at once, before any background task is started.
base::Error App::Run() {
  if (base::Error err = shell_.Open(*this)) {
    return err;
  }
  // Sizes below 16 pixels, including a shell that reports 0, are raised to 16.
  auto icon = MakeIcon(std::max(shell_.IconSize(), 16), IconState::kNoAnswer);
  if (!icon.ok()) {
    return icon.error();
  }
  icon_ = std::move(*icon);
  icon_state_ = IconState::kNoAnswer;
  tip_ = "Corvane — connectant…";
  if (base::Error err = shell_.AddIcon(icon_, tip_)) {
    return err;
  }
  shell_.SetMenu(buildMenu());
  // Asks for the status now, so the first answer does not wait for a whole timer interval.
  refresh();
  shell_.StartTimer(o_.Interval);
  shell_.RunLoop();
  shell_.DeleteIcon();
  // Cancelling comes before the join: a task in the middle of a sleep would otherwise hold up the
  // exit for the rest of it.
  cancel_();
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    base::MutexLock lock(tasks_mu_);
    // The list is swapped out so that the joins happen without `tasks_mu_`. A task that is ending
    // may still call refresh(), which needs that lock to add another one.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins every background task
  return base::Error();
}

void App::OnTimer() { refresh(); }

void App::OnActivate() { openPanel(); }

// A restarted Explorer has lost its tray icons, so the icon and the tip kept in the members are
// registered again and the menu is attached anew.
void App::OnHostRestarted() {
  log_.Info("Explorer reiniciat, es torna a registrar la icona");
  (void)shell_.AddIcon(icon_, tip_);
  shell_.SetMenu(buildMenu());
}

// Background tasks reach the shell through these messages, so the refresh, the balloons and the
// exit are handled where the shell delivers its events. Unknown numbers are ignored.
void App::OnPosted(int message) {
  switch (message) {
    case kMsgRefreshReady:
      applyRefresh();
      break;
    case kMsgNotify:
      showQueued();
      break;
    case kMsgExit:
      shell_.DeleteIcon();
      shell_.Quit();
      break;
    default:
      break;
  }
}

// Starts at most one fetch at a time: while `polling_` is set, further ticks are dropped, so an
// agent that answers slowly does not collect waiting threads. The network calls run without `mu_`,
// and only storing the result takes it.
void App::refresh() {
  {
    base::MutexLock lock(mu_);
    if (polling_) {
      return;
    }
    polling_ = true;
  }
  later([this](const base::Context&) {
    auto status = provider_.Fetch();
    auto svc = provider_.ServiceState();
    {
      base::MutexLock lock(mu_);
      // A failed fetch clears the old status instead of keeping it. The menu then shows no stale
      // gateway or version, and no old alerts are looked at again.
      status_ = status.ok() ? *status : Status{};
      svc_state_ = svc.ok() ? *svc : std::string();
      last_err_ = status.ok() ? base::Error() : status.error();
      fetched_ = true;
      // Cleared in the same locked block that stores the result, before the message goes out, so a
      // refresh asked for from then on starts a new fetch.
      polling_ = false;
    }
    shell_.Post(kMsgRefreshReady);
  });
}

// Returns the alerts not yet seen, oldest first, and marks them seen. With 5 as the last number
// and alerts 7, 4 and 6 in the status, it returns 6 and 7 and remembers 7. The caller must hold
// `mu_`.
std::vector<Alert> App::pendingAlertsLocked() {
  std::vector<Alert> fresh;
  for (const Alert& a : status_.Alerts) {
    if (a.Seq > last_alert_seq_) {
      fresh.push_back(a);
    }
  }
  std::sort(
      fresh.begin(), fresh.end(), [](const Alert& a, const Alert& b) { return a.Seq < b.Seq; });
  const bool first_sight = last_alert_seq_ == 0;
  if (!fresh.empty()) {
    // Moves to the newest number before the limit is applied, so alerts dropped below are not
    // shown on a later refresh.
    last_alert_seq_ = fresh.back().Seq;
  }
  if (fresh.size() > kMaxAlertBalloons) {
    // On first sight a long list is a backlog from before the tray started, so none of it is
    // shown. Later on only the newest ones, up to the limit, are kept.
    if (first_sight) {
      return {};
    }
    fresh.erase(fresh.begin(), fresh.end() - kMaxAlertBalloons);
  }
  return fresh;
}

void App::setIconState(IconState state) {
  if (state == icon_state_) {
    return;
  }
  // If the icon cannot be made, the old state is kept as well, so the next refresh that asks for
  // this state tries again.
  auto icon = MakeIcon(std::max(shell_.IconSize(), 16), state);
  if (!icon.ok()) {
    return;
  }
  icon_ = std::move(*icon);
  icon_state_ = state;
  (void)shell_.SetIcon(icon_);
}

// Brings the shell in line with the last fetch. Everything it needs is copied under one lock, and
// the shell is called after that lock is released, because buildMenu and notifyUpdateProgress take
// `mu_` themselves.
void App::applyRefresh() {
  Status status;
  base::Error err;
  std::vector<Alert> alerts;
  bool alerting = false;
  {
    base::MutexLock lock(mu_);
    status = status_;
    err = last_err_.value_or(base::Error());
    alerts = pendingAlertsLocked();
    const base::Time now = clock_.Now();
    if (!alerts.empty()) {
      // New alerts extend the alert period, which outlasts this refresh: the icon stays in the
      // alert state on later ticks until the time has passed, even if they bring nothing new.
      alert_until_ = now + kAlertWindow;
    }
    alerting = now < alert_until_;
  }
  // Not answering comes before an alert, so an agent that goes silent during the alert period
  // shows as silent.
  setIconState(err ? IconState::kNoAnswer : alerting ? IconState::kAlert : IconState::kActive);
  const std::string tip = err ? "Corvane v" + o_.Version + " — l'agent no respon"
                              : fmt::format("Corvane v{} — actiu\n{}\n{} logs enviats",
                                            o_.Version,
                                            status.Gateway,
                                            status.LogsSent);
  // Cut before it is stored, so the tip used again after an Explorer restart is already within the
  // limit.
  tip_ = CutUTF16(tip, kTipUnits);
  (void)shell_.SetTip(tip_);
  shell_.SetMenu(buildMenu());
  if (!err) {
    notifyUpdateProgress(status.Update);
  }
  // Checked on each good answer, and restartSelf itself ignores repeated calls. An agent that
  // reports no version does not cause a restart.
  if (!err && !status.Version.empty() && status.Version != o_.Version) {
    restartSelf(status.Version);
  }
  if (!alerts.empty()) {
    // Shown from a task because of the pause between balloons, which would block the shell's loop
    // here. Cancelling the context drops those still to come.
    later([this, alerts = std::move(alerts)](const base::Context& ctx) {
      for (const Alert& a : alerts) {
        notify(a.IOA.empty() ? "Corvane — alerta" : "Corvane — " + a.IOA,
               a.Message,
               a.Severity == "critical" ? BalloonIcon::kError : BalloonIcon::kWarning);
        if (!clock_.Sleep(ctx, kAlertSpacing)) {
          return;
        }
      }
    });
  }
}

// Announces a change of update state once. The same state on later refreshes is silent, so an
// error that persists gives one balloon, and another only after a different state has come
// between.
void App::notifyUpdateProgress(const UpdateStatus& update) {
  std::string previous;
  {
    base::MutexLock lock(mu_);
    if (update.State.empty() || update.State == last_upd_state_) {
      return;
    }
    previous = std::exchange(last_upd_state_, update.State);
  }
  // The first state seen after the tray starts is recorded but not announced, since it may have
  // been reached long before.
  if (previous.empty()) {
    return;
  }
  const std::string& state = update.State;
  if (state == "al-dia") {
    // Being up to date is news only after a check was seen running; coming from any other state it
    // stays silent.
    if (previous == "comprovant") {
      notify(std::string(kTitle), "Ja tens la versió més recent.", BalloonIcon::kInfo);
    }
  } else if (state == "descarregant") {
    notify(std::string(kTitle),
           update.Available.empty()
               ? "Descarregant actualització…"
               : "Actualització trobada: versió " + update.Available + ". Descarregant…",
           BalloonIcon::kInfo);
  } else if (state == "instal·lant") {
    notify(std::string(kTitle),
           "Instal·lant la versió " + update.Available + ". El servei es reiniciarà.",
           BalloonIcon::kInfo);
  } else if (state == "error") {
    notify(std::string(kTitle),
           "Actualització fallida: " +
               (update.LastError.empty() ? std::string("error desconegut") : update.LastError),
           BalloonIcon::kError);
  }
}

// Launches this tray's executable again and then asks this one to exit. `restarting_` is set
// first, so refreshes that arrive in the meantime do not start a second copy; without a known
// executable path nothing is launched.
void App::restartSelf(const std::string& agent_version) {
  {
    base::MutexLock lock(mu_);
    if (restarting_) {
      return;
    }
    restarting_ = true;
  }
  auto exe =
      o_.Executable ? o_.Executable() : base::Result<std::string>(base::Errorf("sense executable"));
  if (!exe.ok()) {
    log_.Error("no s'ha pogut determinar el propi executable", {{"err", exe.error()}});
    return;
  }
  // A tray whose file on disk is still not the agent's version would restart into the same
  // version again: once per agent version is enough (the flag stays set, as above).
  const std::string mark = o_.Version + " " + agent_version;
  if (!o_.RestartMarker.empty()) {
    auto seen = base::ReadFile(o_.RestartMarker);
    if (seen.ok() && *seen == mark) {
      return;
    }
  }
  log_.Info("l'agent s'ha actualitzat: la safata es reinicia per adoptar el binari nou",
            {{"safata", o_.Version}, {"agent", agent_version}, {"exe", *exe}});
  // Written before the launch, so the new process can already find it.
  if (!o_.RestartMarker.empty()) {
    (void)base::MkdirAll(o_.RestartMarker.parent_path(), 0700);
    (void)base::WriteFileAtomic(o_.RestartMarker, mark, 0600);
  }
  auto started = o_.Runner->Start({*exe});
  if (!started.ok()) {
    log_.Error("no s'ha pogut rellançar la safata", {{"err", started.error()}});
    base::MutexLock lock(mu_);
    restarting_ = false;
    return;
  }
  // The exit goes through the shell's message queue, where OnPosted removes the icon before the
  // loop ends.
  shell_.Post(kMsgExit);
}

// May be called from any thread: the text waits in the queue under `mu_` and the posted message
// makes the shell side show it.
void App::notify(std::string title, std::string text, BalloonIcon icon) {
  {
    base::MutexLock lock(mu_);
    notif_queue_.push_back(PendingNotif{std::move(title), std::move(text), icon});
  }
  shell_.Post(kMsgNotify);
}

void App::showQueued() {
  std::vector<PendingNotif> queued;
  {
    base::MutexLock lock(mu_);
    // Takes the whole queue at once. When several notifications were posted close together, the
    // first message shows them all and the others find the queue empty.
    queued.swap(notif_queue_);
  }
  for (const PendingNotif& n : queued) {
    shell_.ShowBalloon(
        CutUTF16(n.Title, kBalloonTitleUnits), CutUTF16(n.Text, kBalloonTextUnits), n.Icon);
  }
}

// Builds the menu from the last status. While the agent does not answer, it offers only to start
// it, besides the status panel, the logs and closing the icon, since the other commands need a
// working agent.
std::vector<MenuItem> App::buildMenu() {
  Status status;
  std::string svc;
  bool failed = true;
  std::vector<MenuItem> menu;
  {
    base::MutexLock lock(mu_);
    status = status_;
    svc = svc_state_;
    // Before the first answer the agent is treated as not answering yet.
    failed = !fetched_ || (last_err_ && *last_err_);
    if (!failed) {
      // The hashes are recorded in the order of the submenu, so a click on an item finds the file
      // that was listed there. They are left alone on a failed fetch, when no submenu is built.
      quarantine_menu_hashes_.clear();
      for (const QuarantineItem& q : status.QuarantineItems) {
        quarantine_menu_hashes_.push_back(q.SHA256);
      }
    }
  }
  const std::string head = "Corvane v" + o_.Version;
  menu.push_back(disabled(failed ? head + " — no respon" : head + " — " + svc));
  if (!o_.BuildTime.empty()) {
    menu.push_back(disabled("  compilat: " + o_.BuildTime));
  }
  // A failed fetch leaves the version empty, so this warning appears only with a real answer.
  if (!status.Version.empty() && status.Version != o_.Version) {
    menu.push_back(disabled("  ⚠ agent v" + status.Version + " (versions diferents!)"));
  }
  if (!failed && !status.Gateway.empty()) {
    menu.push_back(disabled("  Gateway: " + status.Gateway));
    menu.push_back(disabled(fmt::format("  Logs enviats: {}", status.LogsSent)));
  }
  menu.push_back(separator());
  menu.push_back(entry("Mostra l'estat…", kCmdShowStatus));
  menu.push_back(separator());
  if (failed) {
    menu.push_back(entry("Arrenca Corvane", kCmdResume));
    menu.push_back(entry("Obre la carpeta de logs", kCmdOpenLogs));
    menu.push_back(separator());
  } else {
    // Anything but "actiu" offers to resume, including the empty text stored when the service
    // state could not be read.
    menu.push_back(svc == "actiu" ? entry("Pausa l'agent", kCmdPause)
                                  : entry("Reprèn l'agent", kCmdResume));
    menu.push_back(entry("Obre la carpeta de logs", kCmdOpenLogs));
    menu.push_back(status.YaraActive ? entry("Desactiva l'escaneig YARA", kCmdYara)
                                     : entry("Activa l'escaneig YARA", kCmdYara));
    // A Sysmon installed by someone else is not Corvane's to switch, so the item is only a label.
    if (status.Sysmon.Installed && !status.Sysmon.Managed) {
      menu.push_back(disabled("Sysmon: instal·lat per un tercer"));
    } else {
      menu.push_back(status.Sysmon.Enabled
                         ? entry("Desactiva el desplegament de Sysmon", kCmdSysmon)
                         : entry("Activa Sysmon (detecció de processos)…", kCmdSysmon));
    }
    menu.push_back(status.AutonomousContainment
                       ? entry("Desactiva la contenció autònoma", kCmdContainment)
                       : entry("Activa la contenció autònoma (experimental)…", kCmdContainment));
    menu.push_back(entry("Torna a introduir la clau API…", kCmdAPIKey));
    menu.push_back(entry("Comprova si hi ha actualitzacions", kCmdCheckUpdate));
    menu.push_back(status.Update.Enabled ? entry("Desactiva l'auto-actualització", kCmdSelfUpdate)
                                         : entry("Activa l'auto-actualització", kCmdSelfUpdate));
    if (status.QuarantineItems.empty()) {
      menu.push_back(disabled("Quarantena (buida)"));
    } else {
      MenuItem sub{.Text = fmt::format("Quarantena ({})…", status.QuarantineItems.size())};
      for (size_t i = 0; i < status.QuarantineItems.size(); i++) {
        const QuarantineItem& q = status.QuarantineItems[i];
        // The base name as Windows would take it: after the last "\" or "/".
        std::string name = q.OriginalPath;
        if (size_t cut = name.find_last_of("\\/"); cut != std::string::npos) {
          name = name.substr(cut + 1);
        }
        if (!q.Rule.empty()) {
          name += " (" + q.Rule + ")";
        }
        // The position is encoded in the id: the third file gets kCmdQuarantineFirst + 2, and
        // OnCommand subtracts the base to get index 2 back.
        sub.Submenu.push_back(entry(name, kCmdQuarantineFirst + static_cast<int>(i)));
      }
      menu.push_back(std::move(sub));
    }
    menu.push_back(separator());
    menu.push_back(entry("Atura Corvane per complet", kCmdShutdown));
  }
  menu.push_back(entry("Tanca només la icona", kCmdCloseIcon));
  return menu;
}

// Sends a menu id to its action. The quarantine ids have no upper end, so the fixed commands must
// stay below kCmdQuarantineFirst, or they would be taken as files to restore.
void App::OnCommand(int id) {
  if (id >= kCmdQuarantineFirst) {
    restoreQuarantine(static_cast<size_t>(id - kCmdQuarantineFirst));
    return;
  }
  switch (id) {
    case kCmdShowStatus:
      openPanel();
      break;
    case kCmdPause:
      later([this](const base::Context&) {
        if (base::Error err = provider_.Control("stop")) {
          notify(std::string(kTitle),
                 "No s'ha pogut pausar l'agent: " + err.Message(),
                 BalloonIcon::kError);
        } else {
          notify(std::string(kTitle), "Agent pausat.", BalloonIcon::kWarning);
        }
        // Asks for the status again whether or not the call worked, so the menu follows the real
        // service state without waiting for the timer.
        refresh();
      });
      break;
    case kCmdResume:
      later([this](const base::Context&) {
        if (base::Error err = provider_.Control("start")) {
          notify(std::string(kTitle),
                 "No s'ha pogut reprendre l'agent: " + err.Message(),
                 BalloonIcon::kError);
        } else {
          notify(std::string(kTitle), "Agent actiu.", BalloonIcon::kInfo);
        }
        refresh();
      });
      break;
    case kCmdOpenLogs:
      openLogs();
      break;
    case kCmdCloseIcon:
      notify(std::string(kTitle),
             "La icona s'ha tancat. L'agent continua actiu en segon pla.",
             BalloonIcon::kInfo);
      // The exit is delayed to leave the balloon time to be seen, as removing the icon right away
      // could take it down too.
      later([this](const base::Context& ctx) {
        clock_.Sleep(ctx, kCloseDelay);
        shell_.Post(kMsgExit);
      });
      break;
    case kCmdYara:
      toggleYara();
      break;
    case kCmdAPIKey:
      changeAPIKey();
      break;
    case kCmdShutdown:
      completeShutdown();
      break;
    case kCmdCheckUpdate:
      later([this](const base::Context&) {
        if (base::Error err = provider_.CheckUpdate()) {
          notify(std::string(kTitle),
                 "No s'ha pogut comprovar: " + err.Message(),
                 BalloonIcon::kError);
        } else {
          notify(std::string(kTitle), "Comprovant actualitzacions…", BalloonIcon::kInfo);
        }
      });
      break;
    case kCmdSelfUpdate: {
      bool enable = false;
      {
        base::MutexLock lock(mu_);
        // The wanted value is fixed at the click. If the task read the status itself, a refresh in
        // between could turn the request into its opposite.
        enable = !status_.Update.Enabled;
      }
      later([this, enable](const base::Context&) {
        if (base::Error err = provider_.SetSelfUpdate(enable)) {
          notify(
              std::string(kTitle), "No s'ha pogut canviar: " + err.Message(), BalloonIcon::kError);
        } else if (enable) {
          notify(std::string(kTitle),
                 "Auto-actualització ACTIVADA. El servei es reinicia per aplicar-ho.",
                 BalloonIcon::kInfo);
        } else {
          notify(std::string(kTitle),
                 "Auto-actualització DESACTIVADA. El servei es reinicia per aplicar-ho.",
                 BalloonIcon::kWarning);
        }
      });
      break;
    }
    case kCmdSysmon:
      toggleSysmon();
      break;
    case kCmdContainment:
      toggleContainment();
      break;
    default:
      break;
  }
}

// Gives the full path of the program that opens addresses and folders. A name containing "/" is
// used as given, without a check; otherwise the first directory holding an executable of that name
// wins.
base::Result<std::string> App::findOpener() const {
  if (o_.Opener.find('/') != std::string::npos) {
    return o_.Opener;
  }
  std::vector<std::filesystem::path> dirs = o_.SearchPath;
  if (dirs.empty()) {
    const char* path = std::getenv("PATH");
    // The fixed list serves only when PATH is not set at all. A PATH that is set but empty gives
    // no directories, and the search fails.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty parts, as in "/bin::/usr/bin", are skipped; the usual meaning of the current
      // directory is not followed.
      if (!dir.empty()) {
        dirs.emplace_back(dir);
      }
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    const auto candidate = dir / o_.Opener;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return base::Errorf("no s'ha trobat {} al PATH", o_.Opener);
}

void App::openPanel() {
  const std::string url = provider_.PanelURL();
  if (url.empty()) {
    notify(
        std::string(kTitle), "No s'ha pogut determinar l'adreça del tauler.", BalloonIcon::kError);
    return;
  }
  auto opener = findOpener();
  // A failed search and a failed launch end up in one error, so both are reported the same way.
  // The address is passed as a separate argument.
  base::Error err = opener.ok() ? o_.Runner->Start({*opener, url}).error() : opener.error();
  if (err) {
    log_.Warn("no s'ha pogut obrir el tauler", {{"err", err}});
    notify(std::string(kTitle), "No s'ha pogut obrir el navegador.", BalloonIcon::kError);
  }
}

void App::openLogs() {
  auto opener = findOpener();
  base::Error err =
      opener.ok() ? o_.Runner->Start({*opener, o_.LogDir.string()}).error() : opener.error();
  if (err) {
    log_.Warn("no s'ha pogut obrir la carpeta de logs", {{"err", err}});
  }
}

void App::toggleYara() {
  bool active = false;
  {
    base::MutexLock lock(mu_);
    active = status_.YaraActive;
  }
  later([this, active](const base::Context& ctx) {
    const std::string word = active ? "desactivat" : "activat";
    // The mode "off" disables scanning, and an empty mode enables it again.
    if (base::Error err = provider_.SetYaraMode(active ? "off" : "")) {
      log_.Error("no s'ha pogut desar el mode YARA", {{"err", err}});
      notify(std::string(kTitle),
             "No s'ha pogut canviar l'escaneig YARA: " + err.Message(),
             BalloonIcon::kError);
      return;
    }
    notify(std::string(kTitle),
           "Escaneig YARA " + word + std::string(kAgentRestarting),
           BalloonIcon::kInfo);
    // Gives the agent time to restart before asking it; an earlier fetch would probably find it
    // not answering. A cancelled sleep means that the tray is closing, so no refresh is started.
    if (clock_.Sleep(ctx, kRestartSettle)) {
      refresh();
    }
  });
}

// Asks before turning Sysmon on, and before turning it off when Corvane manages an installed copy,
// because that copy stays behind. If it is enabled but not installed or not managed, it is turned
// off without a question.
void App::toggleSysmon() {
  SysmonStatus sysmon;
  {
    base::MutexLock lock(mu_);
    sysmon = status_.Sysmon;
  }
  if (!sysmon.Enabled) {
    if (!confirm(kConfirmSysmonOnTitle, kConfirmSysmonOn)) {
      return;
    }
  } else if (sysmon.Installed && sysmon.Managed) {
    if (!confirm(kConfirmSysmonOnTitle, kConfirmSysmonOff)) {
      return;
    }
  }
  // Taken from the same copy of the status that chose the question, so the change made is the one
  // the user agreed to.
  const bool enable = !sysmon.Enabled;
  later([this, enable](const base::Context& ctx) {
    if (base::Error err = provider_.SetSysmonDeploy(enable)) {
      log_.Error("no s'ha pogut canviar el desplegament de Sysmon", {{"err", err}});
      notify(std::string(kTitle),
             "No s'ha pogut canviar Sysmon: " + err.Message(),
             BalloonIcon::kError);
      return;
    }
    if (enable) {
      notify(std::string(kTitle),
             "Sysmon ACTIVAT. El servei es reinicia i, tot seguit, descarregarà i verificarà "
             "Sysmon. Pot trigar uns minuts.",
             BalloonIcon::kInfo);
    } else {
      notify(std::string(kTitle),
             "Desplegament de Sysmon DESACTIVAT. El servei es reinicia per aplicar-ho.",
             BalloonIcon::kWarning);
    }
    if (clock_.Sleep(ctx, kRestartSettle)) {
      refresh();
    }
  });
}

void App::toggleContainment() {
  bool on = false;
  {
    base::MutexLock lock(mu_);
    on = status_.AutonomousContainment;
  }
  // Only turning containment on needs consent, since that is what lets the agent kill processes;
  // turning it off happens at once.
  if (!on && !confirm(kConfirmContainmentTitle, kConfirmContainment)) {
    return;
  }
  later([this, enable = !on](const base::Context&) {
    if (base::Error err = provider_.SetAutonomousContainment(enable)) {
      log_.Error("no s'ha pogut canviar la contenció autònoma", {{"err", err}});
      notify(std::string(kTitle),
             "No s'ha pogut canviar la contenció: " + err.Message(),
             BalloonIcon::kError);
      return;
    }
    notify(std::string(kTitle),
           std::string("Contenció autònoma ") + (enable ? "activada" : "desactivada") +
               ". L'agent es reinicia.",
           BalloonIcon::kInfo);
  });
}

// The index is that of the submenu, and the bounds check ignores an item that the recorded list
// does not have.
void App::restoreQuarantine(size_t index) {
  std::string hash;
  {
    base::MutexLock lock(mu_);
    if (index >= quarantine_menu_hashes_.size()) {
      return;
    }
    // Copied before the dialog opens. A refresh while it is open may rebuild the list, and the
    // same index could then mean another file.
    hash = quarantine_menu_hashes_[index];
  }
  if (!confirm(kConfirmRestoreTitle, kConfirmRestore)) {
    return;
  }
  later([this, hash](const base::Context&) {
    if (base::Error err = provider_.RestoreQuarantine(hash)) {
      log_.Error("no s'ha pogut restaurar el fitxer de la quarantena",
                 {{"hash", hash}, {"err", err}});
      notify(std::string(kTitle), "No s'ha pogut restaurar: " + err.Message(), BalloonIcon::kError);
      return;
    }
    notify(std::string(kTitle), "Fitxer restaurat de la quarantena.", BalloonIcon::kInfo);
  });
}

// Asks for the key here, then stores it in a task. The first attempt lets the agent verify the
// key; if that fails, the user decides whether to store it anyway, and a refusal leaves the
// previous key in place.
void App::changeAPIKey() {
  auto [key, accepted] = askAPIKey();
  if (!accepted) {
    log_.Info("canvi de clau API cancel·lat o diàleg no obert");
    return;
  }
  log_.Info("clau API introduïda; verificant contra el Gateway");
  later([this, key = std::move(key)](const base::Context& ctx) {
    bool verified = false;
    auto first = provider_.SetAPIKey(key, false);
    if (first.ok()) {
      // A call can succeed without verification, and the final message then says that the key was
      // saved but not that it was verified.
      verified = *first;
    } else {
      log_.Warn("la clau API no s'ha pogut verificar", {{"err", first.error()}});
      if (!confirm(kConfirmKeyTitle,
                   "No s'ha pogut validar la clau:\n\n" + first.error().Message() +
                       "\n\nVols desar-la igualment?")) {
        notify(std::string(kTitle), "Clau NO desada. Es manté l'anterior.", BalloonIcon::kWarning);
        return;
      }
      // The second argument now forces the save, so this is reached only after the user has
      // accepted an unverified key.
      auto forced = provider_.SetAPIKey(key, true);
      if (!forced.ok()) {
        notify(std::string(kTitle),
               "No s'ha pogut desar la clau: " + forced.error().Message(),
               BalloonIcon::kError);
        return;
      }
    }
    notify(std::string(kTitle),
           std::string(verified ? "Clau API verificada i desada" : "Clau API desada") +
               std::string(kAgentRestarting),
           BalloonIcon::kInfo);
    if (clock_.Sleep(ctx, kRestartSettle)) {
      refresh();
    }
  });
}

void App::completeShutdown() {
  if (!confirm(kConfirmShutdownTitle, kConfirmShutdown)) {
    return;
  }
  later([this](const base::Context& ctx) {
    base::Error err = provider_.Shutdown();
    // A refused connection counts as success here: an agent that is already down is what was asked
    // for. Any other error keeps the tray open, so its icon does not vanish while the agent runs.
    if (err && !IsAgentUnreachable(err)) {
      log_.Error("no s'ha pogut aturar l'agent", {{"err", err}});
      notify(std::string(kTitle),
             "No s'ha pogut aturar l'agent: " + err.Message(),
             BalloonIcon::kError);
      return;
    }
    for (int i = 0; i < kShutdownPolls; i++) {
      if (!clock_.Sleep(ctx, kShutdownPollDelay)) {
        return;
      }
      // A failed fetch is taken as the sign that the agent has stopped. If it still answers after
      // the last poll, the tray exits all the same.
      if (!provider_.Fetch().ok()) {
        break;
      }
    }
    shell_.Post(kMsgExit);
  });
}

// A dialog that cannot be shown counts as a refusal, so no risky change goes ahead without an
// answer.
bool App::confirm(std::string_view title, std::string_view text) {
  auto answer = shell_.Confirm(title, text);
  if (!answer.ok()) {
    log_.Error("no s'ha pogut mostrar el diàleg de confirmació", {{"err", answer.error()}});
    notify(std::string(kTitle),
           "No s'ha pogut mostrar el diàleg de confirmació.",
           BalloonIcon::kError);
    return false;
  }
  return *answer;
}

// Returns the key and whether there is one to store. Cancelling, a failed dialog and a second
// request all give false, which the caller treats alike.
std::pair<std::string, bool> App::askAPIKey() {
  // One dialog at a time: a second request while one is open is a cancellation.
  if (key_dialog_open_) {
    return {"", false};
  }
  key_dialog_open_ = true;
  auto entry = shell_.AskKey();
  key_dialog_open_ = false;
  if (!entry.ok()) {
    log_.Error("no s'ha pogut crear el diàleg de clau API", {{"err", entry.error()}});
    notify(
        std::string(kTitle), "No s'ha pogut obrir el diàleg de la clau API.", BalloonIcon::kError);
    return {"", false};
  }
  if (!entry->Saved) {
    return {"", false};
  }
  // Spaces and line ends picked up when pasting are removed. A key made only of them becomes empty
  // and counts as a cancellation, so the stored key is not overwritten.
  std::string value(base::TrimSpace(entry->Text));
  const bool accepted = !value.empty();
  return {accepted ? value : std::string(), accepted};
}

}  // namespace corvane::tray
