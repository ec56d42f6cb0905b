#include "internal/model/rawdata.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace corvane::model {

RawData::RawData(std::initializer_list<std::pair<std::string_view, nlohmann::json>> members) {
  entries_.reserve(members.size());
  for (const auto& [key, value] : members) {
    SetJSON(key, value);
  }
}

RawData::RawData(const RawData& other) { *this = other; }

RawData& RawData::operator=(const RawData& other) {
  if (this == &other) {
    return *this;
  }
  entries_.clear();
  entries_.reserve(other.entries_.size());
  for (const Entry& e : other.entries_) {
    entries_.push_back(Entry{
        e.key,
        e.text,
        e.json ? std::make_unique<const nlohmann::json>(*e.json) : nullptr,
    });
  }
  return *this;
}

RawData::RawData(RawData&&) noexcept = default;
RawData& RawData::operator=(RawData&&) noexcept = default;
RawData::~RawData() = default;

const RawData::Entry* RawData::find(std::string_view key) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key, [](const Entry& e, std::string_view k) {
        return e.key < k;
      });
  if (it == entries_.end() || it->key != key) {
    return nullptr;
  }
  return &*it;
}

RawData::Entry& RawData::slot(std::string_view key) {
  if (entries_.empty() || entries_.back().key < key) {
    return entries_.emplace_back(Entry{std::string(key), {}, nullptr});
  }
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key, [](const Entry& e, std::string_view k) {
        return e.key < k;
      });
  if (it != entries_.end() && it->key == key) {
    return *it;
  }
  return *entries_.insert(it, Entry{std::string(key), {}, nullptr});
}

void RawData::Set(std::string_view key, std::string_view text) {
  Entry& e = slot(key);
  e.text.assign(text);
  e.json.reset();
}

void RawData::Set(std::string_view key, std::string&& text) {
  Entry& e = slot(key);
  e.text = std::move(text);
  e.json.reset();
}

void RawData::SetInt(std::string_view key, int64_t value) { SetJSON(key, nlohmann::json(value)); }

void RawData::SetBool(std::string_view key, bool value) { SetJSON(key, nlohmann::json(value)); }

void RawData::SetJSON(std::string_view key, const nlohmann::json& value) {
  SetJSON(key, nlohmann::json(value));
}

void RawData::SetJSON(std::string_view key, nlohmann::json&& value) {
  if (value.is_string()) {
    Set(key, std::move(value.get_ref<std::string&>()));
    return;
  }
  Entry& e = slot(key);
  e.text.clear();
  e.json = std::make_unique<const nlohmann::json>(std::move(value));
}

void RawData::Reserve(size_t n) { entries_.reserve(n); }

bool RawData::Erase(std::string_view key) {
  const Entry* e = find(key);
  if (e == nullptr) {
    return false;
  }
  entries_.erase(entries_.begin() + (e - entries_.data()));
  return true;
}

std::string_view RawData::Text(std::string_view key) const {
  return FindText(key).value_or(std::string_view());
}

std::optional<std::string_view> RawData::FindText(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || !e->IsText()) {
    return std::nullopt;
  }
  return e->text;
}

std::optional<int64_t> RawData::Int(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || e->IsText() || !e->json->is_number_integer()) {
    return std::nullopt;
  }
  if (e->json->is_number_unsigned() &&
      e->json->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return e->json->get<int64_t>();
}

std::optional<bool> RawData::Bool(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr || e->IsText() || !e->json->is_boolean()) {
    return std::nullopt;
  }
  return e->json->get<bool>();
}

std::optional<nlohmann::json> RawData::Value(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr) {
    return std::nullopt;
  }
  return e->IsText() ? nlohmann::json(e->text) : *e->json;
}

void RawData::AppendJSON(std::string& out, bool escape_html) const {
  out.push_back('{');
  bool first = true;
  for (const Entry& e : entries_) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    base::json::AppendQuoted(out, e.key, escape_html);
    out.push_back(':');
    if (e.IsText()) {
      base::json::AppendQuoted(out, e.text, escape_html);
    } else {
      base::json::AppendValue(out, *e.json, escape_html);
    }
  }
  out.push_back('}');
}

std::string RawData::ToJSON(bool escape_html) const {
  std::string out;
  AppendJSON(out, escape_html);
  return out;
}

nlohmann::json RawData::ToJSONValue() const {
  nlohmann::json obj = nlohmann::json::object();
  for (const Entry& e : entries_) {
    obj[e.key] = e.IsText() ? nlohmann::json(e.text) : *e.json;
  }
  return obj;
}

base::Result<RawData> RawData::FromJSON(const nlohmann::json& object) {
  if (!object.is_object()) {
    return base::Error("camp \"raw_data\": s'esperava un objecte", base::Code::kInvalidArgument);
  }
  RawData raw;
  raw.entries_.reserve(object.size());
  // nlohmann::json keeps its members sorted by key, so each one is appended in order.
  for (const auto& [key, value] : object.items()) {
    raw.SetJSON(key, value);
  }
  return raw;
}

bool RawData::operator==(const RawData& other) const {
  return std::equal(entries_.begin(),
                    entries_.end(),
                    other.entries_.begin(),
                    other.entries_.end(),
                    [](const Entry& a, const Entry& b) {
                      if (a.key != b.key || a.IsText() != b.IsText()) {
                        return false;
                      }
                      return a.IsText() ? a.text == b.text : *a.json == *b.json;
                    });
}

}  // namespace corvane::model
