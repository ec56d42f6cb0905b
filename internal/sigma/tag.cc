// Turning matches into the record's indicators.
#include <nlohmann/json.hpp>

#include "internal/sigma/sigma.h"

namespace corvane::sigma {

namespace {

// The one place that writes the record's raw data: the titles of the rules that matched.
void keepTitles(model::Log& log, const std::vector<std::string>& titles) {
  model::RawData& raw = model::EnsureRawData(log);
  // One match is stored as a bare string and several as a JSON array of strings, so whoever reads
  // this key has to accept both forms.
  if (titles.size() == 1) {
    raw.Set(model::raw::kSigma, titles.front());
  } else {
    raw.SetJSON(model::raw::kSigma, nlohmann::json(titles));
  }
}

}  // namespace

model::IOA IndicatorOf(const RuleInfo& rule) {
  model::IOA ioa;
  ioa.Type = rule.IOAType;
  ioa.Severity = rule.Severity;
  ioa.Mitre = rule.Mitre;
  ioa.Pattern = "sigma:" + rule.ID;
  return ioa;
}

void Tag(model::Log& log, std::span<const Match> matches) {
  if (matches.empty()) {
    return;
  }
  std::vector<std::string> titles;
  for (const Match& m : matches) {
    log.IOAs.push_back(IndicatorOf(*m.Rule));
    titles.push_back(m.Rule->Title);
  }
  // The front entry may predate this call. A type that is already set stays.
  if (log.IOA.empty()) {
    log.IOA = log.IOAs.front().Type;
  }
  // The scan covers indicators from before this call too. The strict comparison keeps the first of
  // equals, and the pointer stays valid because nothing is added to IOAs after this point.
  const model::IOA* worst = &log.IOAs.front();
  for (const model::IOA& ioa : log.IOAs) {
    if (model::SeverityRank(ioa.Severity) > model::SeverityRank(worst->Severity)) {
      worst = &ioa;
    }
  }
  if (log.IOASeverity.empty() ||
      model::SeverityRank(worst->Severity) > model::SeverityRank(log.IOASeverity)) {
    log.IOASeverity = worst->Severity;
  }
  // The record's own severity is only ever raised here, never lowered.
  if (model::SeverityRank(log.Severity) < model::SeverityRank(log.IOASeverity)) {
    log.Severity = log.IOASeverity;
  }
  keepTitles(log, titles);
}

}  // namespace corvane::sigma
