/*
 * Turns tables of regular expressions into two ordered rule lists, one for a record's message and
 * one for its command line, and reports the first matching pattern of each rule set. Each RuleList
 * builds a filter over its own patterns, and Rules builds a joint filter over both lists, so one
 * automaton pass answers many patterns. When a filter cannot be built or runs out of memory,
 * scanning falls back from the joint filter to the list filters and then to single patterns.
 * Answers are positions, one slot per set, so the order of sets and patterns matters. A separate
 * check decides whether a text names loopback URLs only.
 */
#include "internal/ioa/rules.h"

#include <algorithm>

namespace corvane::ioa::internal {

namespace {

// Options shared by every pattern and by the filters, so both see the same language. Errors are
// not logged: the built-in patterns are valid (tested), and a filter that runs out of memory
// falls back quietly.
RE2::Options patternOptions() {
  // Everything else keeps RE2's default, so matching is case-sensitive unless the expression
  // itself starts with "(?i)". compile() adds that prefix and literals() does not.
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// The views point at string literals, which live as long as the program, so a Spec can be copied
// or returned freely. compile() copies the texts into the RuleSet that outlives it.
struct Spec {
  std::string_view name;
  std::string_view severity;
  std::string_view mitre;
  std::vector<std::string_view> patterns;
};

// Keeps the order of the specs: the position of a Spec here becomes the set's index in its
// RuleList, and so its slot in the hits.
std::vector<RuleSet> compileAll(const std::vector<Spec>& specs) {
  std::vector<RuleSet> out;
  out.reserve(specs.size());
  for (const Spec& s : specs) {
    out.push_back(compile(s.name, s.severity, s.mitre, s.patterns));
  }
  return out;
}

// Matched against the lower-cased message, in this order.
std::vector<Spec> messageSpecs() {
  // Each set is answered on its own, so one text can hit several. "cat /etc/shadow" stands in two
  // sets: it gives index 5 in the discovery slot and index 0 in the credential_access slot.
  // Capitals in a pattern, as in COMMAND=, still match lower-cased text because compile() makes
  // the expression ignore case. Moving a pattern within its set can change which one is reported;
  // moving a set shifts the slots after it.
  return {
      {"privilege_escalation",
       "high",
       "T1548",
       {
           R"re(sudo:.*COMMAND=)re",
           R"re(su:.*session opened for user root)re",
           R"re(useradd .*-[gG] )re",  // ends with a space
           R"re(usermod .*-[aG]+ .*(sudo|wheel|admin))re",
           R"re(chmod (777|4755|7777|6755) )re",  // ends with a space
           R"re(chown root:root )re",             // ends with a space
           R"re(chmod [ugo]*\+s )re",             // ends with a space
       }},
      {"lateral_movement",
       "high",
       "T1021",
       {
           R"re(sshd.*Accepted publickey for)re",
           R"re(psexec)re",
           R"re(wmiexec)re",
           R"re(smbexec)re",
           R"re(evil-winrm)re",
           R"re(crackmapexec)re",
       }},
      {"data_exfiltration",
       "high",
       "T1041",
       {
           R"re((curl|wget) .*https?://[^\s]+ *-o )re",  // ends with a space
           R"re(scp .*@[^ ]+:)re",
           R"re(rsync .*@[^ ]+:)re",
           R"re(nc .* -e /bin/(ba)?sh)re",
           R"re(openssl enc .*-out )re",              // ends with a space
           R"re(tar (c|-c).*\| *(nc|curl|wget) )re",  // ends with a space
       }},
      {"persistence",
       "high",
       "T1053",
       {
           R"re(crontab -[el]\b)re",
           R"re(\bat now \+)re",
           R"re(\bat -f )re",  // ends with a space
           R"re(systemctl (enable|start) [^ ]+\.service)re",
           R"re(>> */etc/rc\.local)re",
           R"re(/etc/cron\.(d|daily|hourly)/)re",
           R"re(\.bashrc.*(curl|wget|nc ))re",
       }},
      {"defense_evasion",
       "critical",
       "T1070",
       {
           R"re(history -c\b)re",
           R"re(unset HISTFILE)re",
           R"re(HISTFILE=/dev/null)re",
           R"re(rm -[rf]+ /var/log)re",
           R"re(shred .*/var/log)re",
           R"re(: *> */var/log)re",
           R"re(chmod 000 /var/log)re",
           R"re(iptables -F\b)re",
           R"re(setenforce 0\b)re",
           R"re(systemctl (stop|disable|mask) (ufw|firewalld|auditd|apparmor))re",
           R"re(auditctl -[eD]\b)re",
       }},
      {"discovery",
       "medium",
       "T1046",
       {
           R"re(\bnmap -)re",
           R"re(\bmasscan -)re",
           R"re(netstat -an)re",
           R"re(\bss -tlnp)re",
           R"re(cat /etc/passwd)re",
           R"re(cat /etc/shadow)re",
           R"re(\bid *; *whoami)re",
           R"re(nltest(\.exe)? +/dclist)re",
       }},
      {"impact",
       "critical",
       "T1485",
       {
           R"re(rm -rf /(\s|$|\*|["']|;))re",
           R"re(dd if=/dev/(zero|urandom) of=/dev/)re",
           R"re(\bmkfs\.[a-z0-9]+ /dev/)re",
           R"re(shred -[nuz]+ /dev/)re",
       }},
      {"process_injection",
       "high",
       "T1055",
       {
           R"re(LD_PRELOAD=)re",
           R"re(ptrace\(PTRACE_(ATTACH|POKE))re",
           R"re(/proc/\d+/mem)re",
           R"re(gdb -p \d+ .*-ex)re",
           R"re(CreateRemoteThread.*(VirtualAllocEx|WriteProcessMemory))re",
           R"re(VirtualAllocEx.*WriteProcessMemory)re",
       }},
      {"credential_access",
       "critical",
       "T1003",
       {
           R"re(cat /etc/shadow)re",
           R"re(\bntds\.dit\b)re",
           R"re(\bhashdump\b)re",
           R"re(\bsecretsdump)re",
           R"re(\bmimikatz\b)re",
           R"re(kerberoast)re",
           R"re(lsass\.dmp)re",
           R"re(dump.*\blsass\b)re",
           R"re(\blsass\b.*dump)re",
           R"re(unshadow )re",  // ends with a space
           R"re(john .*--wordlist)re",
           R"re(\bpypykatz\b)re",
       }},
      {"web_shell",
       "critical",
       "T1505",
       {
           R"re((system|exec|passthru|shell_exec|popen)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE))re",
           R"re(eval\s*\(\s*(base64_decode|gzinflate|str_rot13)\s*\(\s*\$_)re",
           R"re(\bphpspy\b)re",
           R"re(c99shell)re",
           R"re(r57shell)re",
           R"re(wso ?shell)re",
           R"re(Request\.Item\[.*\].*(Execute|eval))re",
       }},
      {"ransomware",
       "critical",
       "T1486",
       {
           R"re(vssadmin(\.exe)? .*delete .*shadow)re",
           R"re(bcdedit(\.exe)? .*recoveryenabled *no)re",
           R"re(wmic(\.exe)? .*shadowcopy delete)re",
           R"re((readme|decrypt|how_to|recover).*\.(txt|hta|html))re",
           R"re(all your files (have been|are) encrypted)re",
           R"re(to decrypt.*(bitcoin|monero|wallet))re",
           R"re(\.(locky|wannacry|ryuk|conti|lockbit)\b)re",
       }},
      {"dns_tunneling",
       "high",
       "T1071",
       {
           R"re(\biodine\b)re",
           R"re(\bdnscat)re",
           R"re(\bdns2tcp\b)re",
           R"re(txt record.*[A-Za-z0-9+/]{60,})re",
           R"re(nslookup .*[A-Za-z0-9]{50,}\.)re",
       }},
      // Not part of the message list: Analyze runs these at their own steps.
      {"c2_communication",
       "critical",
       "T1571",
       {
           R"re(cobalt ?strike)re",
           R"re(\bmeterpreter\b)re",
           R"re(empire.*listener)re",
           R"re(beacon\.(dll|exe|ps1|bin))re",
           R"re(stager.*payload)re",
           R"re(sliver.*implant)re",
           R"re(havoc.*demon)re",
       }},
      {"brute_force",
       "medium",
       "T1110",
       {
           R"re(failed password for)re",
           R"re(authentication failure)re",
           R"re(invalid user )re",  // ends with a space
           R"re(too many authentication failures)re",
           R"re(pam_unix.*auth.*failure)re",
           R"re(failed to authenticate)re",
       }},
  };
}

// Matched against the command line, in this order.
std::vector<Spec> commandLineSpecs() {
  // The lowest matching index is the one reported, so an earlier pattern hides a later one in the
  // same set. "powershell -nop -w hidden -enc abc" fits both index 0 (-enc) and index 2 (-nop with
  // -w hidden) of powershell_abuse, and index 0 is reported. Set names also occur in the message
  // list, sometimes with another technique: defense_evasion is T1070 there and T1562 here. A name
  // alone therefore does not identify a set. "-exec bypass" without further switches hits only
  // powershell_policy_bypass; adding -nop hits powershell_abuse as well.
  return {
      {"powershell_abuse",
       "critical",
       "T1059.001",
       {
           R"re(-e(nc|ncodedcommand)\b)re",
           R"re(frombase64string)re",
           R"re(-nop\b.*-w(indowstyle)? *hidden)re",
           R"re(-w(indowstyle)? *hidden.*-nop\b)re",
           R"re(iex *\()re",
           R"re(invoke-expression)re",
           R"re(downloadstring|downloadfile)re",
           R"re(net\.webclient)re",
           R"re(invoke-webrequest.*-outfile)re",
           R"re(start-bitstransfer)re",
           R"re(-exec(utionpolicy)? *bypass.*(-nop\b|-w(indowstyle)? *hidden|-e(nc|ncodedcommand)\b))re",
           R"re((-nop\b|-w(indowstyle)? *hidden|-e(nc|ncodedcommand)\b).*-exec(utionpolicy)? *bypass)re",
           R"re(invoke-mimikatz|invoke-shellcode|invoke-dllinjection)re",
           R"re(reflection\.assembly.*load)re",
       }},
      {"lolbin_abuse",
       "critical",
       "T1218",
       {
           R"re(certutil.*-(urlcache|decode|decodehex))re",
           R"re(bitsadmin.*\/transfer)re",
           R"re(mshta.*(http|javascript:|vbscript:))re",
           R"re(regsvr32.*\/i:.*scrobj\.dll)re",
           R"re(regsvr32.*\/(u|s).*http)re",
           R"re(rundll32.*(javascript:|vbscript:))re",
           R"re(rundll32.*https?://)re",
           R"re(rundll32.*comsvcs\.dll.*minidump)re",
           R"re(wmic.*process.*call.*create)re",
           R"re(msbuild.*\.(xml|csproj|targets))re",
           R"re(installutil.*\/logfile)re",
           R"re(cmstp.*\/s.*\.inf)re",
           R"re(odbcconf.*\/a.*regsvr)re",
           R"re(forfiles.*\/c.*cmd)re",
           R"re(pcalua.*-a)re",
           R"re(msiexec.*\/(i|q).*http)re",
       }},
      {"credential_access",
       "critical",
       "T1003",
       {
           R"re(reg (save|export) .*hklm\\(sam|system|security))re",
           R"re(minidump.*lsass|lsass.*minidump)re",
           R"re(procdump.*lsass)re",
           R"re(ntdsutil.*ifm)re",
           R"re(vssadmin create shadow.*\/for=c)re",
           R"re(\\\\.*\\ADMIN\$.*ntds)re",
           R"re(sekurlsa|lsadump|dcsync|kerberoast)re",
           R"re(get-adreplaccount)re",
           R"re(mimikatz)re",
           R"re(cmdkey(\.exe)? +\/list)re",
           R"re(vaultcmd(\.exe)? +\/list)re",
       }},
      {"defense_evasion",
       "critical",
       "T1562",
       {
           R"re(set-mppreference.*-disable)re",
           R"re(add-mppreference.*-exclusionpath)re",
           R"re(mpcmdrun.*-removedefinitions)re",
           R"re(netsh advfirewall set .*state off)re",
           R"re(netsh firewall set opmode disable)re",
           R"re(wevtutil(\.exe)? +(cl|clear-log))re",
           R"re(clear-eventlog)re",
           R"re(fsutil(\.exe)? +usn deletejournal)re",
           R"re(bcdedit.*\/set.*(safeboot|testsigning|nointegritychecks))re",
           R"re(sc(\.exe)? +(stop|delete|config) +(windefend|wuauserv|sense|mpssvc))re",
           R"re(stop-service.*(windefend|sense))re",
           R"re(takeown.*\/f.*\/r.*\/a)re",
           R"re(icacls.*\/grant.*everyone:f)re",
           R"re(attrib.*\+[sh].*\+[sh])re",
           R"re(schtasks \/change.*\/disable.*(defender|security))re",
       }},
      {"persistence",
       "high",
       "T1547",
       {
           R"re(reg add.*\\(run|runonce)\b)re",
           R"re(reg add.*\\winlogon.*(shell|userinit))re",
           R"re(reg add.*\\image file execution options)re",
           R"re(schtasks(\.exe)? .*\/create)re",
           R"re(new-scheduledtask|register-scheduledtask)re",
           R"re(sc(\.exe)? +create .*binpath)re",
           R"re(new-service.*-binarypathname)re",
           R"re(__eventfilter|commandlineeventconsumer|__filtertoconsumerbinding)re",
           R"re(wmic.*\/namespace.*subscription)re",
           R"re(new-itemproperty.*\\run)re",
           R"re(copy .*\\startup\\)re",
           R"re(netsh.*helper.*add)re",
       }},
      {"impact",
       "critical",
       "T1490",
       {
           R"re(vssadmin.*delete shadows)re",
           R"re(vssadmin.*resize shadowstorage)re",
           R"re(wmic(\.exe)? +shadowcopy delete)re",
           R"re(wbadmin(\.exe)? +delete +(catalog|systemstatebackup|backup))re",
           R"re(bcdedit.*\/set.*recoveryenabled *no)re",
           R"re(bcdedit.*\/set.*bootstatuspolicy *ignoreallfailures)re",
           R"re(cipher(\.exe)? +\/w)re",
           R"re(format(\.exe)? +[a-z]: *\/)re",
           R"re(del +\/[sqf].*\\\*\.\*)re",
           R"re(remove-item.*-recurse.*-force.*c:\\)re",
           R"re(reagentc(\.exe)? +\/disable)re",
       }},
      {"lateral_movement",
       "high",
       "T1021",
       {
           R"re(psexec|paexec|psexesvc)re",
           R"re(wmic(\.exe)? +\/node:)re",
           R"re(enter-pssession|new-pssession|invoke-command.*-computername)re",
           R"re(winrs.*-r:)re",
           R"re(net(\.exe)? +use \\\\[^ ]+\\(ipc|admin|c)\$)re",
           R"re(sc \\\\[^ ]+ create)re",
           R"re(schtasks.*\/s \\\\)re",
           R"re(mstsc.*\/v:)re",
           R"re(copy .*\\\\[^ ]+\\c\$)re",
           R"re(dcomexec|atexec|smbexec|wmiexec)re",
       }},
      {"discovery",
       "medium",
       "T1087",
       {
           R"re(whoami(\.exe)? +\/(priv|groups|all))re",
           R"re(net(\.exe)? +group .*domain admins)re",
           R"re(net(\.exe)? +localgroup administrators)re",
           R"re(net(\.exe)? +user .*\/domain)re",
           R"re(nltest(\.exe)? +\/(domain_trusts|dclist))re",
           R"re(dsquery(\.exe)? +(user|group|computer))re",
           R"re(get-aduser|get-adgroup|get-adcomputer|get-addomain)re",
           R"re(get-domain(user|group|computer|controller))re",
           R"re(quser|qwinsta)re",
           R"re(tasklist(\.exe)?.*\/svc)re",
           R"re(arp(\.exe)? +-a\b)re",
           R"re(nbtstat(\.exe)? +-[an]\b)re",
           R"re(adfind)re",
           R"re(bloodhound|sharphound)re",
       }},
      {"process_injection",
       "critical",
       "T1055",
       {
           R"re(createremotethread.*(virtualallocex|writeprocessmemory))re",
           R"re((virtualallocex|writeprocessmemory).*createremotethread)re",
           R"re(virtualallocex.*writeprocessmemory)re",
           R"re(ntcreatethreadex)re",
           R"re(queueuserapc.*(virtualalloc|writeprocess))re",
           R"re(process hollow|hollowing)re",
           R"re(reflectivel?oader|reflective.?injection)re",
           R"re(add-type.*dllimport.*(virtualalloc|createremotethread|writeprocessmemory))re",
           R"re(\bsyscall\b.*\b(ntallocatevirtualmemory|ntwritevirtualmemory)\b)re",
       }},
      {"privilege_escalation",
       "high",
       "T1548",
       {
           R"re(fodhelper)re",
           R"re(\\ms-settings\\shell\\open\\command)re",
           R"re(\\mscfile\\shell\\open\\command)re",
           R"re(runas(\.exe)? +\/user:.*administrator)re",
           R"re(net(\.exe)? +localgroup administrators .* \/add)re",
           R"re(add-localgroupmember.*administrators)re",
           R"re(juicypotato|roguepotato|printspoofer|sweetpotato|godpotato)re",
           R"re(token(vator|magic)|incognito)re",
           R"re(bypassuac|uacme)re",
       }},
      {"powershell_policy_bypass",
       "medium",
       "T1059.001",
       {
           R"re(-exec(utionpolicy)? *bypass)re",
           R"re(set-executionpolicy +bypass)re",
       }},
  };
}

}  // namespace

// Needs i below pats.size(); there is no bounds check. A -1 taken from a hit slot means no match
// and must be filtered out first, since it would turn into a huge size_t. Pattern receives the
// compiled expression text, so it carries the "(?i)" prefix, or the escapes that literals() added.
model::IOA RuleSet::indicator(size_t i) const {
  model::IOA ioa;
  ioa.Type = name;
  ioa.Severity = severity;
  ioa.Mitre = mitre;
  ioa.Pattern = pats[i]->pattern();
  return ioa;
}

// Tries the patterns in order and stops at the first hit, the same choice the list scans make with
// their lowest index. No match, or a set without patterns, gives nullopt.
std::optional<model::IOA> RuleSet::match(std::string_view text) const {
  for (size_t i = 0; i < pats.size(); i++) {
    if (RE2::PartialMatch(text, *pats[i])) {
      return indicator(i);
    }
  }
  return std::nullopt;
}

// Puts "(?i)" in the expression text instead of setting an option, so pattern() returns it and the
// filters, which are fed from pattern(), ignore case too. The flag holds to the end of the
// expression and covers both branches of a top-level alternation such as
// downloadstring|downloadfile.
RuleSet compile(std::string_view name,
                std::string_view severity,
                std::string_view mitre,
                const std::vector<std::string_view>& patterns) {
  // The three texts are copied, so the caller's views need not outlive the call.
  RuleSet rs{std::string(name), std::string(severity), std::string(mitre), {}};
  rs.pats.reserve(patterns.size());
  // Each pattern keeps its position, even one that RE2 rejects, so an index into pats is also an
  // index into the table it came from.
  for (std::string_view p : patterns) {
    rs.pats.push_back(std::make_unique<const RE2>("(?i)" + std::string(p), patternOptions()));
  }
  return rs;
}

// Numbers all patterns of the list in one flat sequence and notes in owner_ which set and pattern
// each number stands for. The loops read sets_, not the parameter, which has been moved from. One
// expression that Add refuses leaves the whole list without a filter, since a filter lacking a
// pattern would miss its hits.
RuleList::RuleList(std::vector<RuleSet> sets) : sets_(std::move(sets)) {
  // RE2's default memory budget: a filter's cached automaton stays within a few megabytes even
  // on texts made to create states, where it flushes its cache and goes on.
  auto filter = std::make_unique<RE2::Set>(patternOptions(), RE2::UNANCHORED);
  for (size_t s = 0; s < sets_.size(); s++) {
    for (size_t p = 0; p < sets_[s].pats.size(); p++) {
      // The compiled expression text itself, "(?i)" included: the filter matches exactly what
      // the pattern matches.
      if (filter->Add(sets_[s].pats[p]->pattern(), nullptr) < 0) {
        return;  // no filter: Scan matches pattern by pattern
      }
      // Add hands out indexes 0, 1, 2 and so on, so pushing one entry per successful Add keeps
      // owner_ in step with them. With sets of 2 and 3 patterns, flat index 3 is owner (1, 1).
      owner_.emplace_back(static_cast<int>(s), static_cast<int>(p));
    }
  }
  // A set must be compiled before it can match. If that fails, filter_ stays null and ScanInto
  // tries the patterns singly.
  if (filter->Compile()) {
    filter_ = std::move(filter);
  }
}

Hits RuleList::ScanEach(std::string_view text) const {
  Hits hits;
  ScanEachInto(text, hits);
  return hits;
}

// Defines the answer that the filtered scans must reproduce: one slot per set, holding the index
// of its first matching pattern, or -1. Runs the patterns one at a time, so it needs no filter.
void RuleList::ScanEachInto(std::string_view text, Hits& hits) const {
  // Overwrites whatever hits held before, so a caller can pass the same object again for the next
  // text.
  hits.assign(sets_.size(), -1);
  for (size_t s = 0; s < sets_.size(); s++) {
    const auto& pats = sets_[s].pats;
    for (size_t p = 0; p < pats.size(); p++) {
      if (RE2::PartialMatch(text, *pats[p])) {
        hits[s] = static_cast<int>(p);
        // Stopping here makes the slot hold the lowest matching index and spares the rest of the
        // set.
        break;
      }
    }
  }
}

Hits RuleList::Scan(std::string_view text) const {
  Hits hits;
  ScanInto(text, hits);
  return hits;
}

namespace {
// The filters' answer lists, kept per thread so a match allocates nothing.
std::vector<int>& matchedScratch() {
  // Each call on a thread returns the same vector, emptied. A caller must be done with its list
  // before anything else on that thread asks for one; ScanInto does, so the list in Rules::Scan is
  // lost once it falls back to ScanInto.
  thread_local std::vector<int> matched;
  matched.clear();
  return matched;
}
}  // namespace

void RuleList::ScanInto(std::string_view text, Hits& hits) const {
  if (filter_ == nullptr) {
    ScanEachInto(text, hits);
    return;
  }
  std::vector<int>& matched = matchedScratch();
  RE2::Set::ErrorInfo info{};
  // Match returns false both when nothing matched and when it failed, and only info.kind tells
  // them apart. Without that test, running out of memory would look like a text with no hits. A
  // plain no-match goes on with an empty list and leaves every slot at -1.
  if (!filter_->Match(text, &matched, &info) && info.kind != RE2::Set::kNoError) {
    ScanEachInto(text, hits);
    return;
  }
  hits.assign(sets_.size(), -1);
  for (int m : matched) {
    auto [s, p] = owner_[static_cast<size_t>(m)];
    int& h = hits[static_cast<size_t>(s)];
    // The filter reports its matches in no promised order, so the smallest index is kept. If flat
    // indexes 5 and 3 belong to (1, 2) and (1, 0), slot 1 is first set to 2 and then lowered to 0,
    // as ScanEachInto would have answered.
    if (h < 0 || p < h) {
      h = p;
    }
  }
}

// Builds the joint filter on top of the two lists, which keep their own filters for use when this
// one is absent or fails. The message patterns are numbered first: if there were 3 of them in all,
// joint index 3 would be the first command-line pattern.
Rules::Rules(RuleList message_list, RuleList command_line_list)
    : message(std::move(message_list)), commandLine(std::move(command_line_list)) {
  auto both = std::make_unique<RE2::Set>(patternOptions(), RE2::UNANCHORED);
  // Points at the members, because the constructor's parameters have already been moved from. The
  // position here is the list number stored in owners_: 0 for message, 1 for command line.
  const RuleList* lists[] = {&message, &commandLine};
  for (int l = 0; l < 2; l++) {
    const auto& sets = lists[l]->sets();
    for (size_t s = 0; s < sets.size(); s++) {
      for (size_t p = 0; p < sets[s].pats.size(); p++) {
        if (both->Add(sets[s].pats[p]->pattern(), nullptr) < 0) {
          owners_.clear();
          return;  // no joint filter: each list scans on its own
        }
        // Pushed only after a successful Add, so the entry's position equals the index Add
        // returned. Scan relies on that when it looks up a match.
        owners_.push_back({l, static_cast<int>(s), static_cast<int>(p)});
      }
    }
  }
  if (both->Compile()) {
    both_ = std::move(both);
  } else {
    owners_.clear();
  }
}

// Fills both halves of hits. An empty c means the record has no command line of its own, and the
// command-line rules then read the message instead. With a command line there are two passes: m
// fills the message slots and c the command-line slots. Without one, a single pass over m fills
// both.
void Rules::Scan(std::string_view m, std::string_view c, RecordHits& hits) const {
  if (both_ == nullptr) {
    message.ScanInto(m, hits.message);
    commandLine.ScanInto(c.empty() ? m : c, hits.commandLine);
    return;
  }
  // Both halves are reset before the passes, since a pass writes only the slots that matched and
  // old answers would otherwise remain.
  hits.message.assign(message.sets().size(), -1);
  hits.commandLine.assign(commandLine.sets().size(), -1);
  // The joint filter over the message, and over the command line when there is one: one
  // automaton stays warm rather than two (its answers for the other list are dropped).
  const bool own_command_line = !c.empty();
  for (int pass = 0; pass < (own_command_line ? 2 : 1); pass++) {
    const std::string_view text = pass == 0 ? m : c;
    std::vector<int>& matched = matchedScratch();
    RE2::Set::ErrorInfo info{};
    if (!both_->Match(text, &matched, &info) && info.kind != RE2::Set::kNoError) {
      // The automaton ran out of memory on this text: the lists scan it on their own (and
      // fall back to pattern by pattern themselves if they must).
      if (pass == 0) {
        message.ScanInto(m, hits.message);
      }
      // The command-line list is due on pass 1, where text is c, or on pass 0 when that is the
      // only pass and text is m. On pass 0 with a command line still to come it is left to the
      // next pass, which tries the joint filter afresh.
      if (pass == 1 || !own_command_line) {
        commandLine.ScanInto(text, hits.commandLine);
      }
      // ScanInto has reset the slots it handled and may have reused the vector behind matched, so
      // that list must not be read after this point.
      continue;
    }
    for (int i : matched) {
      const Owner& o = owners_[static_cast<size_t>(i)];
      // The message list reads the message; the command-line list its own text.
      const int wanted = pass == 0 ? (own_command_line ? 0 : -1) : 1;
      // A wanted of -1 accepts both lists. Otherwise a match from the other list is dropped: a
      // command-line pattern found in the message must not count when the record has its own
      // command line.
      if (wanted >= 0 && o.list != wanted) {
        continue;
      }
      int& h = (o.list == 0 ? hits.message : hits.commandLine)[static_cast<size_t>(o.set)];
      // Same lowest-index rule as in RuleList::ScanInto, so the result does not depend on which
      // filter answered.
      if (h < 0 || o.pattern < h) {
        h = o.pattern;
      }
    }
  }
}

// Builds a set of fixed strings without severity or technique, so indicator() leaves those fields
// empty. There is no "(?i)" here: entries must be in lower case to match lower-cased text.
// QuoteMeta makes special characters literal, so "a.b" becomes "a\.b" and does not match "axb".
RuleSet literals(std::string_view name, std::span<const std::string_view> entries) {
  RuleSet rs{std::string(name), {}, {}, {}};
  for (std::string_view e : entries) {
    // Quoted rather than compiled as a literal, so the filter reads the same expression text.
    rs.pats.push_back(std::make_unique<const RE2>(RE2::QuoteMeta(e), patternOptions()));
  }
  return rs;
}

// Compiles everything on the first call, which is therefore slow; later calls return the same
// object. Initialisation of a local static is thread-safe, so threads may race to the first call.
const Rules& BuiltinRules() {
  static const Rules rules = [] {
    std::vector<RuleSet> message = compileAll(messageSpecs());
    // Appended after the 14 sets from messageSpecs(), so these two take slots 14 and 15. A new set
    // placed before them would shift both.
    message.push_back(literals("hacking_tools", kHackingTools));
    message.push_back(literals("scanner_user_agents", kScannerUserAgents));
    return Rules{RuleList(std::move(message)), RuleList(compileAll(commandLineSpecs()))};
  }();
  return rules;
}

namespace {

// Compiled as written, without the case prefix: the text is already lower-case. A port after
// the host must be digits that end the authority: "http://127.0.0.1:1@evil.example/" names the
// remote host evil.example (the loopback part is only user information) and is not loopback.
const RE2& loopbackURL() {
  static const RE2 re(
      R"re(https?://(127\.0\.0\.1|localhost|\[::1\]|0\.0\.0\.0)(:[0-9]*)?($|[/?#\s"';,)]))re",
      patternOptions());
  return re;
}

const RE2& anyURL() {
  static const RE2 re(R"re(https?://[^\s"';,)]+)re", patternOptions());
  return re;
}

}  // namespace

// True needs at least one loopback URL and no other kind, so empty text, or text without URLs,
// gives false.
bool onlyLoopbackURLs(std::string_view text) {
  if (!RE2::PartialMatch(text, loopbackURL())) {
    return false;
  }
  // Every URL must itself be a loopback URL. A URL is judged by its own host, so one that only
  // carries a loopback URL further on (http://host/?next=http://127.0.0.1/) is remote.
  size_t pos = 0;
  re2::StringPiece url;
  while (pos < text.size() && anyURL().Match(text, pos, text.size(), RE2::UNANCHORED, &url, 1)) {
    // Anchored at the start, so the URL's own host has to match and not something later in its
    // path or query.
    if (!loopbackURL().Match(url, 0, url.size(), RE2::ANCHOR_START, nullptr, 0)) {
      return false;
    }
    pos = static_cast<size_t>(url.data() - text.data()) + url.size();
  }
  return true;
}

}  // namespace corvane::ioa::internal
