// The desktop shell on Linux: GTK 3. The icon is a StatusNotifier indicator when a host for
// those runs on the session bus, else an X tray icon (XEmbed), which every older panel and
// stand-alone trays host. Balloons are desktop notifications; the boxes are GTK dialogs.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/platform/shell.h"

namespace corvane::platform {

namespace {

// The X tray icon is deprecated in GTK 3 in favour of the indicators, which not every desktop
// hosts: it stays the fallback.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
GtkStatusIcon* newStatusIcon() { return gtk_status_icon_new(); }
void statusIconSet(GtkStatusIcon* icon, GdkPixbuf* pixbuf) {
  gtk_status_icon_set_from_pixbuf(icon, pixbuf);
}
void statusIconTip(GtkStatusIcon* icon, const char* tip) {
  gtk_status_icon_set_tooltip_text(icon, tip);
}
void statusIconShow(GtkStatusIcon* icon, bool visible) {
  gtk_status_icon_set_visible(icon, visible);
}
void statusIconTitle(GtkStatusIcon* icon, const char* title) {
  gtk_status_icon_set_title(icon, title);
}
void statusIconName(GtkStatusIcon* icon, const char* name) { gtk_status_icon_set_name(icon, name); }
#pragma GCC diagnostic pop

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of e: the message is copied into the result before the GError is freed on
// return. A null e gives the fallback text.
base::Error gerror(std::string_view what, GError* e) {
  std::unique_ptr<GError, GErrorFree> owned(e);
  return base::Errorf("{}: {}", what, e ? e->message : "error desconegut");
}

// Asks the session bus whether the watcher's name has an owner. No bus, a failed call or no reply
// within 1000 ms all count as no, which leads the shell to the X tray icon.
bool statusNotifierHostRuns() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus,
                                  "org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus",
                                  "NameHasOwner",
                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE,
                                  1000,
                                  nullptr,
                                  &err);
  // Drops this function's reference to the shared session connection; it does not close it.
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Turns BGRA pixels into the RGBA order of a pixbuf. The source's alpha byte is not read:
// Transparent decides, and a pixel is either fully clear or fully opaque. The caller owns the
// result.
GdkPixbuf* toPixbuf(const IconImage& icon) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.Width, icon.Height);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* pixels = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < icon.Height; y++) {
    for (int x = 0; x < icon.Width; x++) {
      // Pixbuf rows may be padded, while the source is packed. In a 16-pixel-wide icon, pixel (3,
      // 2) is read at byte (2 * 16 + 3) * 4 = 140 and written at 2 * stride + 12.
      guchar* out = pixels + y * stride + x * 4;
      const uint8_t* in = &icon.BGRA[static_cast<size_t>((y * icon.Width + x) * 4)];
      if (icon.Transparent(x, y)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      // Red and blue change places: the bytes 10, 20, 30 become 30, 20, 10.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  return pb;
}

// The results are standard icon theme names, so the desktop supplies the pictures. An unlisted
// value falls back to the information icon.
const char* balloonIconName(BalloonIcon icon) {
  switch (icon) {
    case BalloonIcon::kError:
      return "dialog-error";
    case BalloonIcon::kWarning:
      return "dialog-warning";
    case BalloonIcon::kInfo:
    default:
      return "dialog-information";
  }
}

// Open comes first: it stores the handler, notes the loop's thread and picks the kind of icon.
// AddIcon and SetMenu then build the GTK objects, and RunLoop delivers events to the handler until
// Quit. Post and Confirm can be reached from other threads; they hand their work to the loop as
// idle callbacks and share running_, sources_ and calls_ under mu_. The other methods touch
// widgets or unguarded fields and belong on the loop's thread.
class GtkShell final : public Shell {
 public:
  GtkShell(const base::Logger& log, std::string app_name)
      : log_(log), app_name_(std::move(app_name)), loop_(g_main_loop_new(nullptr, FALSE)) {}

  ~GtkShell() override {
    {
      // Posted callbacks and the timer hold a raw pointer to this object, so they are removed
      // before the things they use are torn down.
      base::MutexLock lock(mu_);
      for (guint id : sources_) {
        g_source_remove(id);
      }
      sources_.clear();
    }
    if (timer_ != 0) {
      g_source_remove(timer_);
    }
    DeleteIcon();
    if (menu_) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
    }
    if (indicator_) {
      g_object_unref(indicator_);
    }
    if (status_icon_) {
      g_object_unref(status_icon_);
    }
    if (!icon_dir_.empty()) {
      // The error_code form keeps a failed cleanup from throwing out of the destructor; what
      // cannot be deleted is left behind.
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
    if (notify_is_initted()) {
      notify_uninit();
    }
    g_main_loop_unref(loop_);
  }

  // Must run on the thread that will later call RunLoop, since Confirm compares against the id
  // stored here. The handler is kept as a pointer and has to outlive its callbacks. A missing
  // notification service is logged and does not fail the call.
  base::Error Open(ShellHandler& handler) override {
    handler_ = &handler;
    loop_thread_ = std::this_thread::get_id();
    use_indicator_ = statusNotifierHostRuns();
    if (!notify_init(app_name_.c_str())) {
      log_.Warn("no s'ha pogut connectar amb el servei de notificacions de l'escriptori");
    }
    return base::Error();
  }

  int IconSize() const override {
    // The 16 stands if the lookup does not fill in a size.
    gint w = 16, h = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &w, &h);
    return w;
  }

  // Can be called again after DeleteIcon: the indicator or status icon is created once, and later
  // calls show it again with the new image and tip.
  base::Error AddIcon(const IconImage& icon, std::string_view tip) override {
    if (use_indicator_) {
      if (!indicator_) {
        // The indicator takes image names, not pixels, so SetIcon needs a folder to write PNG
        // files into. The returned path is allocated by GLib and freed below once copied.
        char* dir = g_dir_make_tmp("corvane-tray-XXXXXX", nullptr);
        if (!dir) {
          return base::Errorf("no s'ha pogut crear la carpeta de la icona");
        }
        icon_dir_ = dir;
        g_free(dir);
        indicator_ = app_indicator_new_with_path(
            "corvane-tray", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        g_signal_connect(indicator_, "connection-changed", G_CALLBACK(onConnectionChanged), this);
      }
      app_indicator_set_title(indicator_, "Corvane");
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      if (base::Error err = SetIcon(icon)) {
        return err;
      }
      // A menu set before the indicator existed was only stored, so it is attached now.
      if (menu_) {
        app_indicator_set_menu(indicator_, menu_);
      }
      return SetTip(tip);
    }
    if (!status_icon_) {
      status_icon_ = newStatusIcon();
      statusIconName(status_icon_, "corvane-tray");
      statusIconTitle(status_icon_, "Corvane");
      g_signal_connect(status_icon_, "activate", G_CALLBACK(onActivate), this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(onPopup), this);
    }
    if (base::Error err = SetIcon(icon)) {
      return err;
    }
    statusIconShow(status_icon_, true);
    return SetTip(tip);
  }

  // Sends the image to whichever icon exists. Before AddIcon has made one, the call changes
  // nothing and succeeds.
  base::Error SetIcon(const IconImage& icon) override {
    GdkPixbuf* pb = toPixbuf(icon);
    base::Error result;
    if (indicator_) {
      // The indicator's host caches images by name: every image gets a new one.
      const std::string name = "corvane-" + std::to_string(++icon_serial_);
      // The first image is saved as corvane-1.png. The indicator is given "corvane-1", without
      // folder or suffix, and its host finds the file through the folder passed in AddIcon.
      const std::string file = icon_dir_ + "/" + name + ".png";
      GError* err = nullptr;
      if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr)) {
        result = gerror("desant la icona", err);
      } else {
        // The new image is announced before the old file goes, so the current name keeps a file
        // behind it. If saving fails, the previous image and its file stay in use.
        app_indicator_set_icon_full(indicator_, name.c_str(), "Corvane");
        if (!last_icon_file_.empty()) {
          std::error_code ec;
          std::filesystem::remove(last_icon_file_, ec);
        }
        last_icon_file_ = file;
      }
    } else if (status_icon_) {
      statusIconSet(status_icon_, pb);
    }
    // Drops the reference from toPixbuf; a status icon holds its own.
    g_object_unref(pb);
    return result;
  }

  // The indicator has no tooltip here, so its title carries the full text. The X icon gets all
  // lines as a tooltip and the first as its title: "Ready\n3 tasks" gives the title "Ready", and
  // text without a line break is used whole.
  base::Error SetTip(std::string_view tip) override {
    const std::string text(tip);
    if (indicator_) {
      app_indicator_set_title(indicator_, text.c_str());
    } else if (status_icon_) {
      statusIconTip(status_icon_, text.c_str());
      // The icon's title (its window's name for accessibility tools) says the state too.
      const std::string first = text.substr(0, text.find('\n'));
      statusIconTitle(status_icon_, first.c_str());
    }
    return base::Error();
  }

  // Hides the icon but keeps the objects, so AddIcon can bring it back without rebuilding them.
  void DeleteIcon() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    }
    if (status_icon_) {
      statusIconShow(status_icon_, false);
    }
  }

  void SetMenu(std::vector<MenuItem> items) override {
    // The open menu is not pulled away from under the pointer: the new one takes its place
    // when it closes.
    if (menu_ && gtk_widget_get_visible(GTK_WIDGET(menu_))) {
      // A further call while the menu is open overwrites these items, so the newest list wins.
      pending_menu_ = std::move(items);
      has_pending_menu_ = true;
      return;
    }
    GtkMenu* menu = GTK_MENU(gtk_menu_new());
    fill(menu, items);
    g_signal_connect(menu, "hide", G_CALLBACK(onMenuHidden), this);
    gtk_widget_show_all(GTK_WIDGET(menu));
    // The indicator is moved to the new menu before the old one is destroyed, so it is not left
    // holding a dead widget.
    if (indicator_) {
      app_indicator_set_menu(indicator_, menu);
    }
    if (menu_) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
    }
    menu_ = menu;
    g_object_ref_sink(menu_);
  }

  // The caller gets no result, so a notification that cannot be shown is logged with its title.
  // The views are copied first because libnotify needs terminated strings.
  void ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon) override {
    const std::string t(title), b(text);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), balloonIconName(icon));
    notify_notification_set_app_name(n, app_name_.c_str());
    notify_notification_set_urgency(
        n, icon == BalloonIcon::kError ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      log_.Warn("no s'ha pogut mostrar la notificació",
                {{"err", gerror("notificació", err)}, {"title", t}});
    }
    g_object_unref(n);
  }

  base::Result<bool> Confirm(std::string_view title, std::string_view text) override {
    // On the loop's own thread, waiting for the loop would block the very thread that has to show
    // the box, so the dialog runs directly.
    if (std::this_thread::get_id() == loop_thread_) {
      return confirmHere(std::string(title), std::string(text));
    }
    // Another thread: the box is shown by the loop, the caller waits for the answer. When the
    // loop ends first, it answers every waiting call itself (RunLoop), so the wait needs no
    // timeout.
    auto call = std::make_shared<ConfirmCall>();
    call->shell = this;
    call->title = std::string(title);
    call->text = std::string(text);
    // Gives the idle source its own share of the call. GLib runs the delete function when the
    // source goes away, whether or not its callback ever ran.
    auto* held = new std::shared_ptr<ConfirmCall>(call);
    {
      base::MutexLock lock(mu_);
      // The check and the insertion share one lock with the end of RunLoop. A question is
      // therefore either refused here or found in calls_ and answered there; it cannot slip in
      // between and wait for ever.
      if (!running_) {
        delete held;
        return base::Errorf("la safata no està en marxa");
      }
      calls_.insert(call);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto c = *static_cast<std::shared_ptr<ConfirmCall>*>(data);
            c->Answer(c->shell->confirmHere(c->title, c->text));
            return G_SOURCE_REMOVE;
          },
          held,
          [](gpointer data) { delete static_cast<std::shared_ptr<ConfirmCall>*>(data); });
    }
    base::Result<bool> answer = false;
    {
      base::MutexLock lock(call->mu);
      // The answer may arrive before the wait starts; testing done under the lock catches that
      // case as well as spurious wakeups.
      call->cv.Wait(call->mu, [&]() REQUIRES(call->mu) { return call->done; });
      answer = call->answer;
    }
    base::MutexLock lock(mu_);
    // Does nothing if RunLoop has already emptied the set.
    calls_.erase(call);
    return answer;
  }

  // Shows the window and runs a nested loop until it is destroyed. Save, cancel, the window's
  // close button and Quit all end in the "destroy" handler, and only Save fills in the text and
  // sets Saved. The handlers point at st on this stack frame, so the method must not return while
  // the window lives.
  base::Result<KeyEntry> AskKey() override {
    struct State {
      GtkWidget* window = nullptr;
      GtkWidget* entry = nullptr;
      GMainLoop* loop = nullptr;
      KeyEntry result;
      bool done = false;
    } st;
    st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!st.window) {
      return base::Errorf("no s'ha pogut crear la finestra");
    }
    GtkWindow* win = GTK_WINDOW(st.window);
    gtk_window_set_title(win, "Corvane — Clau API del Gateway");
    gtk_window_set_default_size(win, 460, 190);
    gtk_widget_set_size_request(st.window, 460, 190);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(win, TRUE);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(st.window), fixed);
    GtkWidget* label = gtk_label_new(
        "Introdueix la clau API assignada a aquest agent.\nEs comprovarà contra el "
        "Gateway abans de desar-la.");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_size_request(label, 410, 44);
    gtk_fixed_put(GTK_FIXED(fixed), label, 18, 16);
    st.entry = gtk_entry_new();
    gtk_widget_set_name(st.entry, "key");
    // Enter in the field does not save: only the button does.
    gtk_entry_set_activates_default(GTK_ENTRY(st.entry), FALSE);
    gtk_widget_set_size_request(st.entry, 408, 26);
    gtk_fixed_put(GTK_FIXED(fixed), st.entry, 18, 68);
    GtkWidget* save = gtk_button_new_with_label("Desa");
    gtk_widget_set_size_request(save, 110, 30);
    gtk_fixed_put(GTK_FIXED(fixed), save, 200, 110);
    GtkWidget* cancel = gtk_button_new_with_label("Cancel·la");
    gtk_widget_set_size_request(cancel, 110, 30);
    gtk_fixed_put(GTK_FIXED(fixed), cancel, 320, 110);

    g_signal_connect(save,
                     "clicked",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       // Copied before the window is destroyed, because the text belongs to the
                       // entry widget.
                       s->result.Text = gtk_entry_get_text(GTK_ENTRY(s->entry));
                       s->result.Saved = true;
                       gtk_widget_destroy(s->window);
                     }),
                     &st);
    g_signal_connect(cancel,
                     "clicked",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       gtk_widget_destroy(static_cast<State*>(data)->window);
                     }),
                     &st);
    // Records the end in done as well as stopping the loop, since the window may be destroyed
    // before the loop exists.
    g_signal_connect(st.window,
                     "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       s->done = true;
                       if (s->loop) {
                         g_main_loop_quit(s->loop);
                       }
                     }),
                     &st);
    gtk_widget_show_all(st.window);
    gtk_window_present(win);
    gtk_widget_grab_focus(st.entry);
    st.loop = g_main_loop_new(nullptr, FALSE);
    // Lets Quit find the window and end this nested loop.
    open_windows_.insert(st.window);
    // A loop started after the window is gone would have nothing left to stop it.
    if (!st.done) {
      g_main_loop_run(st.loop);
    }
    // The widget is already destroyed; its address serves here just as the key to remove.
    open_windows_.erase(st.window);
    g_main_loop_unref(st.loop);
    return st.result;
  }

  // Replaces a running timer rather than adding a second one. The callback then repeats at this
  // period until the timer is replaced or the shell is destroyed.
  void StartTimer(std::chrono::milliseconds period) override {
    if (timer_ != 0) {
      g_source_remove(timer_);
    }
    timer_ = g_timeout_add(
        static_cast<guint>(period.count()),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          if (self->handler_) {
            self->handler_->OnTimer();
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // Queues a message for the handler on the loop's thread and returns without waiting for it.
  void Post(int message) override {
    struct Posted {
      GtkShell* shell;
      int message;
      guint id = 0;
    };
    auto* p = new Posted{this, message};
    // Held until the id is stored and recorded. The loop may start the callback at once, and it
    // has to wait at this lock; otherwise it could erase an id of 0 and leave a finished source in
    // sources_ for the destructor to remove.
    base::MutexLock lock(mu_);
    p->id = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          GtkShell* self = p->shell;
          bool deliver = false;
          {
            base::MutexLock lock(self->mu_);
            // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten before the
            // destructor could try to remove it.
            self->sources_.erase(p->id);
            // A message that comes up while the loop is not marked as running is dropped. The flag
            // is copied so the handler runs without mu_ and may call Post itself.
            deliver = self->running_;
          }
          if (deliver && self->handler_) {
            // Negative numbers carry menu commands (see onItem); the tray's messages are positive.
            if (p->message < 0) {
              // A message of -12 arrives as command 12, while 12 would go to OnPosted.
              self->handler_->OnCommand(-p->message);
            } else {
              self->handler_->OnPosted(p->message);
            }
          }
          return G_SOURCE_REMOVE;
        },
        p,
        +[](gpointer data) { delete static_cast<Posted*>(data); });
    sources_.insert(p->id);
  }

  // Blocks until Quit. Confirm accepts questions from other threads from the moment running_ is
  // set.
  void RunLoop() override {
    {
      base::MutexLock lock(mu_);
      running_ = true;
    }
    g_main_loop_run(loop_);
    std::set<std::shared_ptr<ConfirmCall>> waiting;
    {
      base::MutexLock lock(mu_);
      running_ = false;
      // Taken in the same locked step that clears running_, so no question can join the set
      // afterwards. The answers are then given without holding mu_.
      waiting.swap(calls_);
    }
    // Questions the loop never showed: their askers get an answer rather than a wait for ever.
    for (const auto& c : waiting) {
      c->Answer(base::Errorf("la safata s'ha tancat"));
    }
  }

  void Quit() override {
    // Open dialogs end first (each as if cancelled), then the loop.
    for (GtkWidget* w : std::set<GtkWidget*>(open_windows_)) {
      gtk_widget_destroy(w);
    }
    for (GtkWidget* d : std::set<GtkWidget*>(open_dialogs_)) {
      // The dialog is sent a response, not destroyed, because confirmHere is still inside
      // gtk_dialog_run and destroys it afterwards. The delete response makes the answer false.
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
    }
    // Marks the loop to stop; it returns once control is back from the callbacks and nested dialog
    // loops still running inside it.
    g_main_loop_quit(loop_);
  }

 private:
  // A question asked from another thread, answered once: by the loop or by the loop's end.
  struct ConfirmCall {
    GtkShell* shell = nullptr;
    std::string title, text;
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    base::Result<bool> answer GUARDED_BY(mu) = false;

    // The first answer wins. If Quit closes a dialog, its false is stored here first, and the
    // error RunLoop gives to calls still in the set is then ignored.
    void Answer(base::Result<bool> a) {
      base::MutexLock lock(mu);
      if (!done) {
        answer = std::move(a);
        done = true;
        cv.SignalAll();
      }
    }
  };

  // Runs the dialog in a nested loop, so timers and posted messages go on while it is open. It
  // must be called on the GTK thread.
  base::Result<bool> confirmHere(const std::string& title, const std::string& text) {
    // The "%s" format keeps percent signs in the text from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!dialog) {
      return base::Errorf("no s'ha pogut crear el diàleg");
    }
    gtk_dialog_add_buttons(
        GTK_DIALOG(dialog), "_Sí", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, nullptr);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    open_dialogs_.insert(dialog);
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    open_dialogs_.erase(dialog);
    gtk_widget_destroy(dialog);
    // Anything but the yes button counts as no, including closing the window.
    return answer == GTK_RESPONSE_YES;
  }

  // Calls itself for submenus. An item with a submenu gets no command even if it has an id, and
  // one with neither a submenu nor a positive id is shown but does nothing.
  void fill(GtkMenu* menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
      GtkWidget* w = nullptr;
      if (item.Separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(item.Text.c_str());
        gtk_widget_set_sensitive(w, !item.Disabled);
        if (!item.Submenu.empty()) {
          GtkMenu* sub = GTK_MENU(gtk_menu_new());
          fill(sub, item.Submenu);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), GTK_WIDGET(sub));
        } else if (item.Id > 0) {
          // The id travels on the widget itself, so one static handler serves all items.
          g_object_set_data(G_OBJECT(w), "corvane-command", GINT_TO_POINTER(item.Id));
          g_signal_connect(w, "activate", G_CALLBACK(onItem), this);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
  }

  static void onItem(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // fill attaches this handler to positive ids alone, so the negated value is sure to be read as
    // a command.
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "corvane-command"));
    // The command runs once the menu has closed, so a dialog it opens gets the pointer.
    self->Post(-id);
  }

  static void onActivate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->handler_) {
      self->handler_->OnActivate();
    }
  }

  // Does nothing until a menu has been set. The null event makes GTK use the one being handled.
  static void onPopup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->menu_) {
      gtk_menu_popup_at_pointer(self->menu_, nullptr);
    }
  }

  static void onMenuHidden(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->has_pending_menu_) {
      // Cleared before scheduling, so a second hide does not queue the same replacement twice.
      self->has_pending_menu_ = false;
      // Replaced from an idle callback: the menu is still inside its own signal here.
      g_idle_add(
          +[](gpointer d) -> gboolean {
            auto* s = static_cast<GtkShell*>(d);
            // If the menu has been opened again by now, SetMenu sets the items aside once more.
            s->SetMenu(std::move(s->pending_menu_));
            return G_SOURCE_REMOVE;
          },
          self);
    }
  }

  // The signal does not tell a first connection from a return, so the handler may be told of a
  // restart when the host first connects. Losing the host is not reported.
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (connected && self->handler_) {
      self->handler_->OnHostRestarted();
    }
  }

  base::Logger log_;
  std::string app_name_;
  GMainLoop* loop_;
  // Not owned; null until Open, which is why the callbacks test it.
  ShellHandler* handler_ = nullptr;
  // Set by Open and read by Confirm to choose between showing the box and waiting for the loop.
  std::thread::id loop_thread_;
  bool use_indicator_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<MenuItem> pending_menu_;
  // Kept apart from the list because an empty list is also a menu that can be waiting.
  bool has_pending_menu_ = false;
  std::string icon_dir_;
  std::string last_icon_file_;
  // Never reset, so an image name is not used twice by the same shell.
  uint64_t icon_serial_ = 0;
  guint timer_ = 0;
  // Holds the windows AskKey is waiting on; the next set does the same for confirmHere. Quit uses
  // both to end the nested loops.
  std::set<GtkWidget*> open_windows_;
  std::set<GtkWidget*> open_dialogs_;

  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::set<guint> sources_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<ConfirmCall>> calls_ GUARDED_BY(mu_);
};

}  // namespace

// Checks for a display before touching GTK, so a plain console gets advice on what to run instead.
// A variable that is set but empty counts as unset.
base::Result<std::unique_ptr<Shell>> NewDesktopShell(const base::Logger& log,
                                                     std::string_view app_name) {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) {
    return base::Errorf(
        "no hi ha cap pantalla (DISPLAY i WAYLAND_DISPLAY buits): la icona necessita una sessió "
        "d'escriptori; a la consola useu «corvane-tray status» o «corvane-tray --cli»");
  }
  // Unlike gtk_init, this form returns failure instead of ending the process. The message names
  // DISPLAY when it has a value, else WAYLAND_DISPLAY, which the check above has shown to be
  // nonempty in that case.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Errorf(
        "no s'ha pogut obrir la pantalla {}: la icona necessita una sessió "
        "d'escriptori; a la consola useu «corvane-tray status» o «corvane-tray "
        "--cli»",
        x && *x ? x : wl);
  }
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(log, std::string(app_name)));
}

}  // namespace corvane::platform
