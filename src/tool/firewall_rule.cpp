#include "tool/firewall_rule.h"

#include <optional>
#include <string>

#include "common/logger.h"
#include "common/utils/text.h"
#include "platform/firewall/firewall.h"

void EnsureFirewallRule(std::u16string_view name, std::u16string_view path, bool* changed) {
  if (changed) *changed = false;
  const std::string rule_name = utils::WideToUtf8(name);
  const std::string app = utils::WideToUtf8(path);
  auto policy = firewall::Policy::Open();
  if (!policy) {
    KLOG("firewall rule store unavailable, rule {} not set", rule_name);
    return;
  }
  // The rule records this run as its owner whenever this run adds or repairs it, so that after a
  // kill the next run can tell that nobody needs the rule any more.
  const firewall::Owner self = firewall::CurrentRun();
  if (auto rule = policy->Find(rule_name)) {
    bool ok = true;
    bool repaired = false;
    if (rule->application != app) {
      ok = policy->SetApplication(rule_name, app, self);
      repaired = ok;
    }
    if (ok && !rule->enabled) {
      ok = policy->SetEnabled(rule_name, true, self);
      repaired = repaired || ok;
    }
    if (ok) {
      bool owned = repaired || (rule->owner && *rule->owner == self);
      if (!owned && rule->owner && policy->TakeOver(rule_name, self)) {
        KLOG("firewall rule {} of process {}, which has ended, taken over", rule_name, rule->owner->pid);
        owned = true;
      }
      if (changed) *changed = owned;
      return;
    }
    KLOG("firewall rule {} cannot be repaired, made anew for {}", rule_name, app);
    policy->Remove(rule_name);
  }
  firewall::Rule fresh;
  fresh.name = rule_name;
  fresh.application = app;
  fresh.enabled = true;
  fresh.action = "allow";
  fresh.direction = "in";
  fresh.protocol = "any";
  fresh.profiles = firewall::kAllProfiles;
  fresh.owner = self;
  if (policy->Add(fresh)) {
    if (changed) *changed = true;
  } else {
    KLOG("firewall rule {} cannot be added for {}", rule_name, app);
  }
}

namespace {

void Delete(std::u16string_view name, std::optional<std::string> only_if_app) {
  const std::string rule_name = utils::WideToUtf8(name);
  auto policy = firewall::Policy::Open();
  if (!policy) {
    KLOG("firewall rule store unavailable, rule {} not removed", rule_name);
    return;
  }
  if (!policy->Find(rule_name)) return;
  if (only_if_app) {
    policy->Remove(rule_name, *only_if_app, firewall::CurrentRun());
  } else {
    policy->Remove(rule_name);
  }
}

}  // namespace

void DeleteFirewallRule(std::u16string_view name) { Delete(name, std::nullopt); }

void DeleteFirewallRule(std::u16string_view name, std::u16string_view only_if_path) {
  Delete(name, utils::WideToUtf8(only_if_path));
}
