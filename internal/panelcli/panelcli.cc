/*
 * Draws the agent's status and a numbered menu as text, and turns typed choices into
 * service-manager commands. RunMenu loops: it draws the title, has PrintStatus fetch and show a
 * fresh status, writes the options, then blocks in readLine for a choice. Pause and resume results
 * pass through report, while uninstalling asks for a typed word first. Screen text is built as
 * strings, coloured by paint and sent by write. The prompts share pending_ and eof_, so input
 * typed ahead serves the next prompt and end of input stays final.
 */
#include "internal/panelcli/panelcli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/logger.h"
#include "internal/base/strings.h"
#include "internal/platform/system.h"
#include "internal/winsvc/winsvc.h"

namespace corvane::panelcli {

namespace {

using nlohmann::json;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kCyan = "\x1b[96m";

constexpr std::string_view kConfirmWord = "DESINSTALLA";

struct Row {
  const char* key;
  const char* label;
};
// Table order is screen order. Labels are padded by hand to 13 columns; with two spaces before and
// ": " after, values start after 17 columns, in line with those of "Estat:" and "Servei:".
constexpr Row kRows[] = {
    {"agent_id", "Agent ID     "},
    {"gateway", "Gateway      "},
    {"logs_sent", "Logs enviats "},
    {"last_batch", "Últim batch  "},
    {"batches_ok", "Batches OK   "},
    {"batches_err", "Batches ERR  "},
    {"pending", "Pendents     "},
    {"yara_active", "YARA actiu   "},
};

// Appends whole strings because a box glyph such as "─" takes several bytes, which a fill by char
// cannot produce.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += s;
  }
  return out;
}

// Columns a text takes: one per character (every character here is one column wide).
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "—" (three bytes) counts
    // once.
    if ((c & 0xC0) != 0x80) {
      n++;
    }
  }
  return n;
}

// `text` followed by spaces up to column `width`.
std::string padTo(std::string text, size_t width) {
  size_t used = columns(text);
  // Text at or past the width comes back uncut; the test also keeps the unsigned subtraction from
  // wrapping.
  if (used < width) {
    text.append(width - used, ' ');
  }
  return text;
}

}  // namespace

bool ColorWanted(int fd) { return ::isatty(fd) == 1 && platform::Getenv("NO_COLOR").empty(); }

std::string FormatValue(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Numbers arrive as double-precision values, whatever their written form.
      std::string out;
      base::AppendFloat(out, v.get<double>());
      return out;
    }
    case json::value_t::null:
      return "<nil>";
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) {
        out += (i > 0 ? " " : "") + FormatValue(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // The default json object keeps its keys sorted, so {"b":1,"a":true} gives map[a:true b:1]
      // whatever the input order.
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + FormatValue(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

Panel::Panel(Options opts) : opts_(std::move(opts)) {}

std::string Panel::paint(std::string_view seq, std::string_view text) const {
  if (!opts_.Color) {
    return std::string(text);
  }
  return fmt::format("{}{}{}", seq, text, kReset);
}

void Panel::write(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = ::write(opts_.Out, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the terminal went away: nothing left to show it to
    }
    // A write may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<json> Panel::fetchStatus() const {
  auto [cfg, load_err] = tray::LoadAgentConfig(opts_.Files);
  (void)load_err;  // the built-in defaults stand in
  auto r = tray::CallAgent(opts_.Files, cfg, "GET", "/status", std::nullopt, opts_.Timeout);
  if (!r.ok()) {
    return r.error();
  }
  if (r->Status != 200) {
    std::string line = r->StatusLine.empty() ? std::to_string(r->Status) : r->StatusLine;
    return base::Errorf("l'API ha retornat {}", line);
  }
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so it
  // shares the error below with valid non-objects such as [].
  json doc = json::parse(r->Body, nullptr, false);
  if (!doc.is_object()) {
    return base::Errorf(base::Code::kInvalidArgument, "resposta d'estat invàlida");
  }
  return doc;
}

std::string Panel::serviceState() const {
  auto state = winsvc::Query(opts_.Services);
  return state.ok() ? *state : std::string();
}

void Panel::PrintStatus() {
  auto status = fetchStatus();
  std::string out = "\n";
  out += paint(kBold, "┌" + repeat("─", 37) + "┐") + "\n";
  // The text takes 22 columns but 26 bytes; padding by columns adds 16 spaces and puts the right
  // edge under the corner.
  out += paint(kBold, padTo("│      Corvane — Estat", 38) + "│") + "\n";
  out += paint(kBold, "└" + repeat("─", 37) + "┘") + "\n";
  const std::string service = serviceState();
  if (!status.ok()) {
    out += "  Estat:         " + paint(kRed, "○ NO RESPON") + "\n";
    out += "  Servei:        " + service + "\n";
    out += "  " + paint(kYellow, "(" + status.error().Message() + ")") + "\n\n";
    write(out);
    return;
  }
  out += "  Estat:         " + paint(kGreen, "● ACTIU") + "\n";
  out += "  Servei:        " + service + "\n";
  for (const Row& row : kRows) {
    auto it = status->find(row.key);
    if (it != status->end()) {
      out += fmt::format("  {}: {}\n", row.label, FormatValue(*it));
    }
  }
  out += "\n";
  write(out);
}

std::optional<Panel::Line> Panel::readLine() {
  Line line;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string text = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // The length is tested here too because an overlong line can arrive with its end in the last
      // chunk: 65,536 buffered bytes pass the check below, and one more read can then complete a
      // longer line.
      if (line.too_long || text.size() > kMaxLine) {
        return Line{.text = {}, .too_long = true};
      }
      line.text = std::move(text);
      return line;
    }
    if (pending_.size() > kMaxLine) {
      // Keep reading to the line's end, but not what it holds.
      line.too_long = true;
      pending_.clear();
    }
    // Input that ends without a newline still yields its last line; the call after that finds
    // nothing pending and returns nullopt. eof_ is never reset, so no further read is tried.
    if (eof_) {
      if (pending_.empty() && !line.too_long) {
        return std::nullopt;
      }
      line.text = line.too_long ? std::string() : std::move(pending_);
      pending_.clear();
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(opts_.In, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      eof_ = true;  // a read error ends input as its end does
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Panel::report(const base::Error& err, std::string_view success) {
  if (err) {
    write(paint(kRed, "  Error: " + err.Message()) + "\n");
    return;
  }
  write(paint(kGreen, "  " + std::string(success)) + "\n");
  // Success holds the menu for a second before the redraw; the error path has already returned
  // without waiting.
  opts_.Clock->Sleep(base::Context::Background(), std::chrono::seconds(1));
}

base::Error Panel::uninstall() {
  // The service goes first: if it cannot be removed, the installation directory is left untouched.
  if (base::Error err = winsvc::Remove(opts_.Services)) {
    return err;
  }
  std::error_code ec;
  std::filesystem::remove_all(opts_.Files.InstallDir, ec);
  if (ec) {
    return base::Errorf("esborrant {}: {}", opts_.Files.InstallDir.string(), ec.message());
  }
  return {};
}

void Panel::confirmUninstall(bool& uninstalled) {
  write(paint(kRed, "\n  DESINSTAL·LACIÓ — elimina el servei i tots els fitxers.") + "\n");
  write(paint(kRed, "  Escriu DESINSTALLA per confirmar: "));
  auto line = readLine();
  // End of input cancels just as a wrong word does, and the menu's next readLine then ends the
  // loop. The comparison is case-sensitive, so "desinstalla" cancels.
  if (!line || line->too_long || base::TrimSpace(line->text) != kConfirmWord) {
    write(paint(kYellow, "  Cancel·lat.") + "\n");
    return;
  }
  if (base::Error err = uninstall()) {
    write(paint(kRed, "  Error: " + err.Message()) + "\n");
    return;
  }
  write(paint(kGreen, "  Agent desinstal·lat.") + "\n");
  uninstalled = true;
}

MenuEnd Panel::RunMenu() {
  for (;;) {
    std::string out = "\n";
    out += paint(kBold, " ╔" + repeat("═", 38) + "╗") + "\n";
    // With a version of up to seven characters the text takes 36 columns and padTo adds 4; the
    // right edge stays in line up to eleven characters.
    out +=
        paint(kBold,
              padTo(fmt::format(" ║   Corvane v{:<7} Panell control", opts_.Version), 40) + "║") +
        "\n";
    out += paint(kBold, " ╚" + repeat("═", 38) + "╝") + "\n";
    write(out);
    PrintStatus();
    out = "   " + paint(kCyan, "1") + ". Pausar agent\n";
    out += "   " + paint(kCyan, "2") + ". Reprendre agent\n";
    out += "   " + paint(kCyan, "3") + ". Refrescar estat\n";
    out += "   " + paint(kRed, "4") + ". Desinstal·lar agent\n";
    out += "   " + paint(kRed, "0") + ". Sortir\n";
    out += paint(kBold, "\n  Opció: ");
    write(out);

    auto line = readLine();
    if (!line) {
      return MenuEnd::kEndOfInput;
    }
    // An overlong line becomes an empty choice, which matches no entry and falls to the invalid
    // branch.
    std::string_view choice = line->too_long ? std::string_view() : base::TrimSpace(line->text);
    if (choice == "0") {
      write(paint(kGreen, "\n  Panell tancat.") + "\n");
      return MenuEnd::kLeft;
    } else if (choice == "1") {
      report(winsvc::Control(opts_.Services, "stop"), "Agent aturat.");
    } else if (choice == "2") {
      report(winsvc::Control(opts_.Services, "start"), "Agent arrencat.");
    } else if (choice == "3") {
      // The loop redraws.
    } else if (choice == "4") {
      bool uninstalled = false;
      confirmUninstall(uninstalled);
      if (uninstalled) {
        return MenuEnd::kUninstalled;
      }
    } else {
      write(paint(kRed, "  Opció invàlida.") + "\n");
    }
  }
}

}  // namespace corvane::panelcli
