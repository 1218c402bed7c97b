// Config::loadFromFile: YAML decoding over an existing record.
//
// Decoding rules: a scalar given for a text field is taken as its literal text; null
// leaves a field unchanged; a value of the wrong kind leaves its field unchanged while the
// other keys are still taken; a mapping that repeats one of its keys is skipped whole;
// unknown keys are ignored; only the first document is read.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "config/pricing_yaml.h"

namespace tapwise::config {
namespace {

// Collects the complaints about values that could not be taken.
class Decoder {
 public:
  const std::vector<std::string>& problems() const { return problems_; }

  void Text(const YAML::Node& node, std::string_view key, std::string* out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return Problem(node, key, "text");
    *out = node.Scalar();
  }

  void Int(const YAML::Node& node, std::string_view key, int64_t* out) {
    if (node.IsNull()) return;
    int64_t value = 0;
    if (!node.IsScalar() || !IsPlainOrIntTag(node) || !ParseYamlInt(node.Scalar(), &value)) {
      return Problem(node, key, "an integer");
    }
    *out = value;
  }

  // Price entries by model prefix; an invalid entry leaves every price as it was.
  void Prices(const YAML::Node& node, std::map<std::string, ModelPrice>* out) {
    if (auto st = DecodePriceEntries(node, out); !st) {
      problems_.push_back("pricing: " + st.error().message());
    }
  }

  // A mapping's pairs handed to `field` by key; false when the node is no usable mapping.
  bool Mapping(const YAML::Node& node, std::string_view key,
               const std::function<void(const std::string&, const YAML::Node&)>& field) {
    if (node.IsNull()) return false;
    if (!node.IsMap()) {
      Problem(node, key, "a mapping");
      return false;
    }
    if (!UniqueKeys(node, key)) return false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      field(it->first.Scalar(), it->second);
    }
    return true;
  }

 private:
  static bool IsPlainOrIntTag(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "!!int";
  }

  // Decimal, or 0x / 0o / 0b prefixed, with an optional sign; '_' separators allowed.
  static bool ParseYamlInt(std::string text, int64_t* out) {
    std::erase(text, '_');
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    unsigned __int128 v = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      if (d >= base) return false;
      v = v * base + d;
      if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
    }
    if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
    *out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
    return true;
  }

  bool UniqueKeys(const YAML::Node& node, std::string_view key) {
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      if (!seen.insert(it->first.Scalar()).second) {
        problems_.push_back("line " + std::to_string(it->first.Mark().line + 1) +
                            ": mapping key \"" + it->first.Scalar() + "\" already defined");
        return false;
      }
    }
    return true;
  }

  void Problem(const YAML::Node& node, std::string_view key, std::string_view wanted) {
    problems_.push_back("line " + std::to_string(node.Mark().line + 1) +
                        ": cannot use the value of " + std::string(key) + " as " +
                        std::string(wanted));
  }

  std::vector<std::string> problems_;
};

void DecodeTimeouts(Decoder& d, const YAML::Node& node, TimeoutsConfig& t) {
  d.Mapping(node, "timeouts", [&](const std::string& key, const YAML::Node& v) {
    if (key == "read") d.Text(v, key, &t.Read);
    if (key == "write") d.Text(v, key, &t.Write);
    if (key == "idle") d.Text(v, key, &t.Idle);
    if (key == "upstream") d.Text(v, key, &t.Upstream);
    if (key == "shutdown") d.Text(v, key, &t.Shutdown);
  });
}

void DecodeLimits(Decoder& d, const YAML::Node& node, ServerConfig& s) {
  d.Mapping(node, "limits", [&](const std::string& key, const YAML::Node& v) {
    if (key == "connections") d.Int(v, key, &s.Limits.Connections);
    if (key == "conversation_file_bytes") d.Int(v, key, &s.Limits.ConversationFileBytes);
    int64_t bytes = 0;
    if (key == "response" || key == "request_bodies") d.Int(v, key, &bytes);
    if (bytes <= 0) return;
    (key == "response" ? s.MaxResponseBytes : s.MaxInflightBodyBytes) = bytes;
  });
}

void DecodeServer(Decoder& d, const YAML::Node& node, ServerConfig& s) {
  d.Mapping(node, "server", [&](const std::string& key, const YAML::Node& v) {
    if (key == "port") d.Text(v, key, &s.Port);
    if (key == "host") d.Text(v, key, &s.Host);
    if (key == "allowed_origins") d.Text(v, key, &s.AllowedOrigins);
    if (key == "allowed_hosts") d.Text(v, key, &s.AllowedHosts);
    if (key == "token") d.Text(v, key, &s.Token);
    if (key == "require_token") d.Text(v, key, &s.RequireToken);
    if (key == "timeouts") DecodeTimeouts(d, v, s.Timeouts);
    if (key == "limits") DecodeLimits(d, v, s);
  });
}

void DecodeProviders(Decoder& d, const YAML::Node& node, ProvidersConfig& p) {
  d.Mapping(node, "providers", [&](const std::string& key, const YAML::Node& v) {
    if (key == "anthropic") {
      d.Mapping(v, key, [&](const std::string& k, const YAML::Node& x) {
        if (k == "base_url") d.Text(x, k, &p.Anthropic.BaseURL);
        if (k == "version") d.Text(x, k, &p.Anthropic.Version);
        if (k == "max_retries") d.Int(x, k, &p.Anthropic.MaxRetries);
        if (k == "api_key") d.Text(x, k, &p.Anthropic.APIKey);
      });
    }
    if (key == "openai") {
      d.Mapping(v, key, [&](const std::string& k, const YAML::Node& x) {
        if (k == "base_url") d.Text(x, k, &p.OpenAI.BaseURL);
        if (k == "api_key") d.Text(x, k, &p.OpenAI.APIKey);
      });
    }
  });
}

void DecodeStorage(Decoder& d, const YAML::Node& node, StorageConfig& s) {
  d.Mapping(node, "storage", [&](const std::string& key, const YAML::Node& v) {
    if (key == "requests_dir") d.Text(v, key, &s.RequestsDir);
    if (key == "db_path") d.Text(v, key, &s.DBPath);
    if (key == "database_url") d.Text(v, key, &s.DatabaseURL);
    if (key == "user") d.Text(v, key, &s.User);
    if (key == "instance") d.Text(v, key, &s.Instance);
    if (key == "queue_bytes") d.Int(v, key, &s.QueueBytes);
    if (key == "commit_wait") d.Text(v, key, &s.CommitWaitText);
    if (key == "max_response_bytes") d.Int(v, key, &s.MaxResponseBytes);
    if (key == "retention") d.Text(v, key, &s.RetentionText);
    if (key == "max_bytes") d.Int(v, key, &s.MaxBytes);
  });
}

void DecodeMappings(Decoder& d, const YAML::Node& node, std::map<std::string, std::string>& m) {
  if (node.IsNull()) {
    m.clear();  // null mappings: no mappings at all
    return;
  }
  d.Mapping(node, "mappings", [&](const std::string& agent, const YAML::Node& v) {
    if (v.IsNull()) {
      m.try_emplace(agent);
      return;
    }
    std::string model;
    d.Text(v, agent, &model);
    if (v.IsScalar()) m[agent] = model;
  });
}

void DecodeSubagents(Decoder& d, const YAML::Node& node, SubagentsConfig& s) {
  d.Mapping(node, "subagents", [&](const std::string& key, const YAML::Node& v) {
    if (key == "mappings") DecodeMappings(d, v, s.Mappings);
  });
}

}  // namespace

base::Status Config::LoadFromText(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));  // the first document only
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  Decoder d;
  try {
    if (!root.IsNull() && !root.IsMap()) return base::Fail("yaml: the document is no mapping");
    d.Mapping(root, "config", [&](const std::string& key, const YAML::Node& v) {
      if (key == "server") DecodeServer(d, v, Server);
      if (key == "providers") DecodeProviders(d, v, Providers);
      if (key == "storage") DecodeStorage(d, v, Storage);
      if (key == "subagents") DecodeSubagents(d, v, Subagents);
      if (key == "pricing") d.Prices(v, &Pricing);
    });
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  if (!d.problems().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const auto& p : d.problems()) message += "\n  " + p;
    return base::Fail(message);
  }
  return {};
}

base::Status Config::loadFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return LoadFromText(*text);
}

}  // namespace tapwise::config
