// The field view of one event, and its extraction from the rendered event XML.
#include <charconv>
#include <cstring>
#include <pugixml.hpp>

#include "internal/base/ascii.h"
#include "internal/base/strings.h"
#include "internal/sigma/sigma.h"

namespace corvane::sigma {

namespace {

// Turns the rendered XML of one event into a flat list of name/value fields, plus a channel and a
// numeric event ID. EventFromXML checks the root, then walks its System, EventData and UserData
// children in document order and appends what it finds through Event::Add; nested UserData goes
// through the recursive addLeaves. Repeated names are all kept, and Event::Find returns the first
// of them.
bool localIs(const char* name, std::string_view want) { return base::XMLLocalName(name) == want; }

// The character data directly inside an element (text and CDATA sections, joined).
std::string text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    }
  }
  return out;
}

bool hasElementChild(const pugi::xml_node& n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      return true;
    }
  }
  return false;
}

// UserData holds one element of the provider's own shape; its leaves are the fields.
void addLeaves(Event& ev, const pugi::xml_node& n, int depth) {
  // Bounds the recursion on deeply nested input. The first call has depth 0 for the children of
  // UserData, so elements are read down to 17 levels and anything deeper is dropped without an
  // error.
  if (depth > 16) {
    return;
  }
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) {
      continue;
    }
    if (hasElementChild(c)) {
      addLeaves(ev, c, depth + 1);
    } else {
      ev.Add(base::XMLLocalName(c.name()), text(c));
    }
    // Attributes are taken from containers as well as leaves: <Info id="7"><A>x</A></Info> gives
    // A=x, then Info_id=7.
    for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
      // The five-character prefix covers both xmlns and xmlns:p, which are namespace declarations
      // rather than event data.
      if (std::strncmp(a.name(), "xmlns", 5) != 0) {
        ev.Add(std::string(base::XMLLocalName(c.name())) + "_" + base::XMLLocalName(a.name()),
               a.value());
      }
    }
  }
}

}  // namespace

void Event::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

const std::string* Event::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.Name, name)) {
      return &f.Value;
    }
  }
  return nullptr;
}

base::Result<Event> EventFromXML(std::string_view xml, std::string_view channel) {
  // Declared outside the if because xml may become a view into it and must stay valid until
  // load_buffer has read it.
  std::string repaired;
  if (!base::IsASCII(xml) && !base::ValidUTF8(xml)) {
    repaired = base::ToValidUTF8(xml);
    xml = repaired;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    return base::Error(std::string("XML de l'esdeveniment no vàlid: ") + res.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root || !localIs(root.name(), "Event")) {
    return base::Error("XML de l'esdeveniment no vàlid: l'arrel no és <Event>");
  }
  Event ev;
  ev.SetChannel(channel);
  for (pugi::xml_node part = root.first_child(); part; part = part.next_sibling()) {
    if (part.type() != pugi::node_element) {
      continue;
    }
    const char* pname = base::XMLLocalName(part.name());
    if (std::strcmp(pname, "System") == 0) {
      for (pugi::xml_node e = part.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) {
          continue;
        }
        std::string name = base::XMLLocalName(e.name());
        std::string value = text(e);
        // An element that carries only attributes gets no empty field of its own: <TimeCreated
        // SystemTime="t"/> gives just TimeCreated_SystemTime. An element with neither text nor
        // attributes is still added, with an empty value.
        if (!value.empty() || !e.first_attribute()) {
          ev.Add(name, value);
        }
        for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
          ev.Add(name + "_" + base::XMLLocalName(a.name()), a.value());
        }
        // Overrides the caller's channel; an absent or empty Channel element leaves that one in
        // place.
        if (name == "Channel" && !value.empty()) {
          ev.SetChannel(base::TrimSpace(value));
        } else if (name == "EventID") {
          std::string_view v = base::TrimSpace(value);
          int id = -1;
          auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
          // The whole trimmed text must be a number that fits an int: "4688" sets the ID, while
          // "", "46x" or an overflowing value leaves it unset, though the text field was already
          // added.
          if (ec == std::errc() && p == v.data() + v.size()) {
            ev.SetEventID(id);
          }
        }
      }
    } else if (std::strcmp(pname, "EventData") == 0) {
      for (pugi::xml_node d = part.first_child(); d; d = d.next_sibling()) {
        if (d.type() != pugi::node_element) {
          continue;
        }
        if (localIs(d.name(), "Data")) {
          // Data elements without a Name attribute all share the field name "Data", so one event
          // can hold several.
          pugi::xml_attribute name = d.attribute("Name");
          ev.Add(name ? std::string_view(name.value()) : std::string_view("Data"), text(d));
        } else {
          ev.Add(base::XMLLocalName(d.name()), text(d));
        }
      }
    } else if (std::strcmp(pname, "UserData") == 0) {
      addLeaves(ev, part, 0);
    }
  }
  return ev;
}

}  // namespace corvane::sigma
