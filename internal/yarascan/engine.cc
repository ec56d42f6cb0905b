#include "internal/yarascan/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::yarascan {

namespace {

// Every compiler declares these string externals, empty; file scans set them.
constexpr std::array<const char*, 5> kExternals = {
    "filename", "filepath", "extension", "filetype", "owner"};
constexpr std::string_view kRuleSuffix = ".yar";
constexpr std::string_view kExternalDir = "external";
constexpr std::string_view kExternalPrefix = "ext_";
constexpr size_t kWarnExamples = 5;
constexpr size_t kLogNames = 10;

std::string_view yaraErrorText(int code) {
  switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
      return "memòria insuficient";
    case ERROR_COULD_NOT_ATTACH_TO_PROCESS:
      return "no s'ha pogut obrir el procés";
    case ERROR_COULD_NOT_OPEN_FILE:
      return "no s'ha pogut obrir el fitxer";
    case ERROR_COULD_NOT_MAP_FILE:
      return "no s'ha pogut projectar el fitxer a memòria";
    case ERROR_COULD_NOT_READ_FILE:
      return "no s'ha pogut llegir el fitxer";
    case ERROR_COULD_NOT_READ_PROCESS_MEMORY:
      return "no s'ha pogut llegir la memòria del procés";
    case ERROR_SCAN_TIMEOUT:
      return "temps d'escaneig esgotat";
    case ERROR_TOO_MANY_SCAN_THREADS:
      return "massa escanejos simultanis";
    case ERROR_TOO_MANY_MATCHES:
      return "massa coincidències";
    case ERROR_CALLBACK_ERROR:
      return "error en recollir les coincidències";
    case ERROR_EXEC_STACK_OVERFLOW:
      return "desbordament de la pila d'execució de les regles";
    case ERROR_INVALID_ARGUMENT:
      return "argument invàlid";
    case ERROR_INTERNAL_FATAL_ERROR:
      return "error intern de libyara";
    default:
      return "error de libyara";
  }
}

base::Error yaraError(int code) {
  base::Code c = base::Code::kUnknown;
  if (code == ERROR_SCAN_TIMEOUT) {
    c = base::Code::kDeadlineExceeded;
  } else if (code == ERROR_INSUFFICIENT_MEMORY) {
    c = base::Code::kResourceExhausted;
  }
  return base::Error(fmt::format("{} (codi {})", yaraErrorText(code), code), c);
}

// A file descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading; only regular files qualify. The open does not block on a named pipe
// and the check is made on the descriptor that is then read, so what was checked is what is
// scanned. `id`, when given, receives the identity of the file opened.
base::Result<Fd> openRegular(const std::string& path, platform::FileID* id = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return base::ErrnoError(errno, "open", path);
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::ErrnoError(errno, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Error(fmt::format("{}: no és un fitxer regular", path),
                       base::Code::kInvalidArgument);
  }
  if (id != nullptr) {
    *id = platform::FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  return f;
}

std::string baseName(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

struct CompilerDeleter {
  void operator()(YR_COMPILER* c) const { yr_compiler_destroy(c); }
};
using CompilerPtr = std::unique_ptr<YR_COMPILER, CompilerDeleter>;

struct ScannerDeleter {
  void operator()(YR_SCANNER* s) const { yr_scanner_destroy(s); }
};
using ScannerPtr = std::unique_ptr<YR_SCANNER, ScannerDeleter>;

// An in-memory stream for saving compiled rules and loading them back.
struct MemoryStream {
  std::string data;
  size_t read_at = 0;

  static size_t write(const void* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<MemoryStream*>(user);
    try {
      self->data.append(static_cast<const char*>(ptr), size * count);
    } catch (...) {  // nothing may unwind through libyara
      return 0;
    }
    return count;
  }
  static size_t read(void* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<MemoryStream*>(user);
    if (size == 0) {
      return 0;
    }
    const size_t n = std::min(count, (self->data.size() - self->read_at) / size);
    std::memcpy(ptr, self->data.data() + self->read_at, n * size);
    self->read_at += n * size;
    return n;
  }
};

// Rules straight from the compiler keep its growth buffers, a megabyte per section whatever the
// rules need (about 11 MB that an idle agent holds for a few kilobytes of rules). Saved and
// loaded back they take only what they use. Null when the round trip fails; the caller keeps
// the rules it had.
YR_RULES* compactCopy(YR_RULES* rules) {
  MemoryStream buf;
  YR_STREAM out{.user_data = &buf, .read = nullptr, .write = &MemoryStream::write};
  if (yr_rules_save_stream(rules, &out) != ERROR_SUCCESS) {
    return nullptr;
  }
  YR_STREAM in{.user_data = &buf, .read = &MemoryStream::read, .write = nullptr};
  YR_RULES* loaded = nullptr;
  if (yr_rules_load_stream(&in, &loaded) != ERROR_SUCCESS) {
    return nullptr;
  }
  return loaded;
}

// Collects a compiler's error messages ("<file>(<line>): <message>"); warnings are dropped.
void onCompilerMessage(int level,
                       const char* file_name,
                       int line,
                       const YR_RULE* /*rule*/,
                       const char* message,
                       void* user_data) {
  if (level != YARA_ERROR_LEVEL_ERROR) {
    return;
  }
  auto* errors = static_cast<std::vector<std::string>*>(user_data);
  try {
    if (file_name != nullptr) {
      errors->push_back(fmt::format("{}({}): {}", baseName(file_name), line, message));
    } else {
      errors->emplace_back(message);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may unwind through libyara
  }
}

base::Error compileError(const std::vector<std::string>& errors) {
  return base::Error(errors.empty() ? std::string("error de compilació") : errors.front());
}

// A compiler with the externals declared, reporting its errors into `errors` (which must outlive
// it).
base::Result<CompilerPtr> newCompiler(std::vector<std::string>* errors) {
  YR_COMPILER* raw = nullptr;
  if (int rc = yr_compiler_create(&raw); rc != ERROR_SUCCESS) {
    return yaraError(rc);
  }
  CompilerPtr c(raw);
  yr_compiler_set_callback(raw, onCompilerMessage, errors);
  for (const char* name : kExternals) {
    if (int rc = yr_compiler_define_string_variable(raw, name, ""); rc != ERROR_SUCCESS) {
      return yaraError(rc);
    }
  }
  return c;
}

// Files of `dir` whose names end in ".yar", in lexical order. Any kind of entry is listed (a
// directory or a pipe so named is rejected when it is opened).
base::Result<std::vector<std::string>> listRuleFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return base::ErrnoError(ec.value(), "open", dir.string());
  }
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return base::ErrnoError(ec.value(), "readdir", dir.string());
    }
    if (it->path().filename().native().ends_with(kRuleSuffix)) {
      out.push_back(it->path().string());
    }
  }
  if (ec) {
    return base::ErrnoError(ec.value(), "readdir", dir.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string namespaceOf(std::string_view base) {
  if (base.size() > kRuleSuffix.size() - 1 && base.ends_with(kRuleSuffix)) {
    base.remove_suffix(kRuleSuffix.size());
  }
  return std::string(base);
}

// Text of every metadata value, as the gateway and the logs read it.
std::string metaText(const YR_META* meta) {
  switch (meta->type) {
    case META_TYPE_INTEGER:
      return std::to_string(meta->integer);
    case META_TYPE_BOOLEAN:
      return meta->integer != 0 ? "true" : "false";
    default:
      return meta->string != nullptr ? std::string(meta->string) : std::string();
  }
}

Match toMatch(const YR_RULE* rule) {
  Match m;
  m.Rule = rule->identifier;
  if (rule->ns != nullptr && rule->ns->name != nullptr) {
    m.Namespace = rule->ns->name;
  }
  const char* tag = nullptr;
  yr_rule_tags_foreach(rule, tag) { m.Tags.emplace_back(tag); }
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) { m.Meta[meta->identifier] = metaText(meta); }
  return m;
}

int onScanMessage(YR_SCAN_CONTEXT* /*ctx*/, int message, void* data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) {
    return CALLBACK_CONTINUE;
  }
  auto* out = static_cast<std::vector<Match>*>(user_data);
  try {
    out->push_back(toMatch(static_cast<const YR_RULE*>(data)));
  } catch (...) {
    return CALLBACK_ERROR;  // nothing may unwind through libyara
  }
  return CALLBACK_CONTINUE;
}

// The library's one process-wide initialisation.
struct LibraryState {
  base::Mutex mu;
  std::weak_ptr<Library> current GUARDED_BY(mu);
};

LibraryState& libraryState() {
  static LibraryState state;
  return state;
}

class Engine final : public Scanner {
 public:
  Engine(std::shared_ptr<Library> library,
         std::string rules_dir,
         const base::Logger& log,
         std::shared_ptr<platform::Processes> processes)
      : library_(std::move(library)),
        rules_dir_(std::move(rules_dir)),
        log_(log.With({{"component", "yara"}})),
        processes_(std::move(processes)) {}

  bool Available() const override { return true; }

  base::Error Close() override {
    RulesPtr old;
    {
      base::WriterLock lock(mu_);
      old = std::move(rules_);
    }
    return base::Ok();
  }

  bool HasMemoryRules() const override {
    base::ReaderLock lock(mu_);
    return memory_rules_;
  }

  base::Error Reload() override;

  ScanResults ScanDirectory(const base::Context& ctx, const std::string& root) override {
    return ScanTree(ctx, root, kMaxDirectoryScanFileBytes, [&](const std::string& path) {
      return ScanFile(ctx, path);
    });
  }

  base::Result<std::vector<Match>> ScanFile(const base::Context& ctx,
                                            const std::string& path) override;
  base::Result<std::vector<Match>> ScanProcess(const base::Context& ctx, int32_t pid) override;
  ScanResults ScanProcesses(const base::Context& ctx) override;

 private:
  struct RulesDeleter {
    void operator()(YR_RULES* r) const { yr_rules_destroy(r); }
  };
  using RulesPtr = std::unique_ptr<YR_RULES, RulesDeleter>;

  struct ValidFile {
    std::string path;
    std::string ns;
  };

  // Runs one scan on the installed rules under the read lock: `run` sets up the fresh libyara
  // scanner (callback and time limit already set) and scans.
  template <typename Run>
  base::Result<std::vector<Match>> scan(int timeout_seconds, Run&& run) const;
  base::Result<std::vector<Match>> scanProcess(int32_t pid, const std::string& name) const;
  std::string processName(int32_t pid) const;

  // First: the library must outlive the rules destroyed below.
  const std::shared_ptr<Library> library_;
  const std::filesystem::path rules_dir_;
  const base::Logger log_;
  const std::shared_ptr<platform::Processes> processes_;

  mutable base::SharedMutex mu_;
  RulesPtr rules_ GUARDED_BY(mu_);
  bool memory_rules_ GUARDED_BY(mu_) = false;
};

base::Error Engine::Reload() {
  // The candidates: own files, then external ones (whose directory may well not exist).
  auto own = listRuleFiles(rules_dir_);
  if (!own.ok()) {
    return own.error();
  }
  std::vector<std::string> candidates = std::move(own).value();
  if (auto ext = listRuleFiles(rules_dir_ / kExternalDir); ext.ok()) {
    candidates.insert(candidates.end(), ext->begin(), ext->end());
  }

  // First pass: each file on its own, so one broken file costs only itself.
  std::vector<ValidFile> valid;
  std::vector<std::string> discarded;
  for (const auto& path : candidates) {
    const std::string base = baseName(path);
    std::vector<std::string> errors;
    auto compiler = newCompiler(&errors);
    if (!compiler.ok()) {
      return base::Errorf("creant compilador de validació: {}", compiler.error());
    }
    auto fd = openRegular(path);
    if (!fd.ok()) {
      log_.Warn("regla no llegida", {{"file", base}, {"err", fd.error()}});
      discarded.push_back(base);
      continue;
    }
    std::string ns = namespaceOf(base);
    if (yr_compiler_add_fd(compiler->get(), fd->get(), ns.c_str(), path.c_str()) > 0) {
      log_.Debug("regla descartada (no compila)", {{"file", base}, {"err", compileError(errors)}});
      discarded.push_back(base);
      continue;
    }
    valid.push_back({path, std::move(ns)});
  }

  // Second pass: every valid file in one compiler. Files can still clash here (the same
  // namespace in both directories), which keeps the rules in force.
  std::vector<std::string> errors;
  auto compiler = newCompiler(&errors);
  if (!compiler.ok()) {
    return compiler.error();
  }
  bool memory = false;
  int loaded = 0;
  for (const auto& f : valid) {
    if (!memory) {
      if (auto text = base::ReadFile(f.path); text.ok() && declaresMemoryScope(*text)) {
        memory = true;
      }
    }
    auto fd = openRegular(f.path);
    if (!fd.ok()) {
      continue;  // gone since the first pass
    }
    if (yr_compiler_add_fd(compiler->get(), fd->get(), f.ns.c_str(), f.path.c_str()) > 0) {
      return base::Errorf(
          "regla {} ha fallat a la segona passada: {}", baseName(f.path), compileError(errors));
    }
    ++loaded;
  }
  YR_RULES* raw = nullptr;
  if (int rc = yr_compiler_get_rules(compiler->get(), &raw); rc != ERROR_SUCCESS) {
    return base::Errorf("compilant regles YARA: {}", yaraError(rc));
  }
  RulesPtr fresh(raw);
  compiler->reset();  // its share of the buffers goes before the copy is made
  if (YR_RULES* compact = compactCopy(fresh.get()); compact != nullptr) {
    fresh.reset(compact);
  } else {
    log_.Debug("regles YARA sense compactar: la còpia ha fallat");
  }
  {
    base::WriterLock lock(mu_);
    std::swap(rules_, fresh);
    memory_rules_ = memory;
  }
  fresh.reset();  // the previous rules: no scan can hold them once the write lock was ours

  const int n_discarded = static_cast<int>(discarded.size());
  if (n_discarded > 0) {
    std::span<const std::string> examples(discarded.data(),
                                          std::min(discarded.size(), kWarnExamples));
    log_.Warn("fitxers de regles descartats per incompatibilitat",
              {{"descartats", n_discarded},
               {"carregats", loaded},
               {"exemples", fmt::format("{}", fmt::join(examples, ", "))}});
  }
  log_.Info("regles YARA compilades",
            {{"files", loaded},
             {"total", static_cast<int64_t>(candidates.size())},
             {"descartats", n_discarded}});

  int own_files = 0;
  int external_files = 0;
  int rules = 0;
  for (const auto& f : valid) {
    (baseName(f.path).starts_with(kExternalPrefix) ? external_files : own_files)++;
    if (auto text = base::ReadFile(f.path); text.ok()) {
      rules += countRulesIn(*text);
    }
  }
  yaralog::RulesLoaded(
      own_files,
      external_files,
      rules,
      n_discarded,
      std::span<const std::string>(discarded.data(), std::min(discarded.size(), kLogNames)));

  if (loaded == 0) {
    return base::Errorf("cap regla YARA carregada des de {}", rules_dir_.string());
  }
  return base::Ok();
}

template <typename Run>
base::Result<std::vector<Match>> Engine::scan(int timeout_seconds, Run&& run) const {
  base::ReaderLock lock(mu_);
  if (!rules_) {
    return base::Error("regles YARA no carregades", base::Code::kFailedPrecondition);
  }
  YR_SCANNER* raw = nullptr;
  if (int rc = yr_scanner_create(rules_.get(), &raw); rc != ERROR_SUCCESS) {
    return yaraError(rc);
  }
  ScannerPtr scanner(raw);
  std::vector<Match> matches;
  yr_scanner_set_callback(raw, onScanMessage, &matches);
  yr_scanner_set_timeout(raw, timeout_seconds);
  yr_scanner_set_flags(raw, 0);
  if (base::Error err = run(raw); err) {
    return err;
  }
  return matches;
}

base::Result<std::vector<Match>> Engine::ScanFile(const base::Context& /*ctx*/,
                                                  const std::string& path) {
  // The context is not consulted: the scan's own time limit bounds it.
  platform::FileID scanned;
  auto res = scan(kFileScanTimeoutSeconds, [&](YR_SCANNER* s) -> base::Error {
    auto fd = openRegular(path, &scanned);
    if (!fd.ok()) {
      return fd.error();
    }
    const std::string base = baseName(path);
    const auto dot = base.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
    const std::pair<const char*, const std::string*> values[] = {
        {"filename", &base}, {"filepath", &path}, {"extension", &extension}};
    for (const auto& [name, value] : values) {
      if (int rc = yr_scanner_define_string_variable(s, name, value->c_str());
          rc != ERROR_SUCCESS) {
        return yaraError(rc);
      }
    }
    if (int rc = yr_scanner_scan_fd(s, fd->get()); rc != ERROR_SUCCESS) {
      return yaraError(rc);
    }
    return base::Ok();
  });
  if (res.ok()) {
    for (auto& m : *res) {
      m.FilePath = path;
      m.File = scanned;
    }
  }
  return res;
}

base::Result<std::vector<Match>> Engine::scanProcess(int32_t pid, const std::string& name) const {
  auto res = scan(kProcessScanTimeoutSeconds, [&](YR_SCANNER* s) -> base::Error {
    if (int rc = yr_scanner_scan_proc(s, pid); rc != ERROR_SUCCESS) {
      return yaraError(rc);
    }
    return base::Ok();
  });
  if (res.ok()) {
    for (auto& m : *res) {
      m.PID = pid;
      m.ProcessName = name;
    }
  }
  return res;
}

std::string Engine::processName(int32_t pid) const {
  if (!processes_) {
    return {};
  }
  auto list = processes_->List();
  if (!list.ok()) {
    return {};
  }
  for (const auto& p : *list) {
    if (p.PID == pid) {
      return p.Name;
    }
  }
  return {};
}

base::Result<std::vector<Match>> Engine::ScanProcess(const base::Context& /*ctx*/, int32_t pid) {
  auto res = scanProcess(pid, {});
  if (res.ok() && !res->empty()) {
    std::string name = processName(pid);
    for (auto& m : *res) {
      m.ProcessName = name;
    }
  }
  return res;
}

ScanResults Engine::ScanProcesses(const base::Context& ctx) {
  ScanResults out;
  if (!processes_) {
    out.err =
        base::Error("aquest motor no té la llista de processos", base::Code::kFailedPrecondition);
    return out;
  }
  auto list = processes_->List();
  if (!list.ok()) {
    out.err = list.error();
    return out;
  }
  for (const auto& p : *list) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    // Processes that cannot be opened, are protected or have ended are skipped.
    if (auto r = scanProcess(p.PID, p.Name); r.ok()) {
      out.matches.insert(out.matches.end(),
                         std::make_move_iterator(r->begin()),
                         std::make_move_iterator(r->end()));
    }
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Library>> Library::Init() {
  LibraryState& state = libraryState();
  base::MutexLock lock(state.mu);
  if (auto lib = state.current.lock()) {
    return lib;
  }
  if (int rc = yr_initialize(); rc != ERROR_SUCCESS) {
    return base::Errorf("inicialitzant libyara: {}", yaraError(rc));
  }
  std::shared_ptr<Library> lib(new Library());
  state.current = lib;
  return lib;
}

Library::~Library() {
  // Under the lock, so a new Init waits for the library to be finalised first.
  base::MutexLock lock(libraryState().mu);
  yr_finalize();
}

base::Result<std::unique_ptr<Scanner>> New(std::shared_ptr<Library> library,
                                           std::string rules_dir,
                                           const base::Logger& log,
                                           std::shared_ptr<platform::Processes> processes) {
  if (!library) {
    return base::Error("libyara no inicialitzada", base::Code::kFailedPrecondition);
  }
  auto engine =
      std::make_unique<Engine>(std::move(library), std::move(rules_dir), log, std::move(processes));
  if (base::Error err = engine->Reload(); err) {
    return err;
  }
  return std::unique_ptr<Scanner>(std::move(engine));
}

int countRulesIn(std::string_view text) {
  int n = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (line.starts_with("rule ") || line.starts_with("private rule ")) {
      ++n;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return n;
}

bool declaresMemoryScope(std::string_view text) {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);  // any bytes, the pattern is ASCII
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    return new RE2(R"re(\bscope\s*=\s*"(memory|any)")re", opts);
  }();
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace corvane::yarascan
