/*
 * Words the error for a label that is already taken, and puts hosts in the order of the list.
 */
#include "internal/hosts/hosts.h"

#include <algorithm>

#include "base/text/case.h"
#include "base/text/format.h"

namespace internal::hosts {

std::string LabelConflictError::message() const {
  std::string who = Endpoint.empty() ? "host " + ID.String() : "the host at " + Endpoint;
  if (!Source.empty()) who += " declared at " + Source;
  if (!Server.empty()) who += " on " + Server;
  return "the label " + base::Quote(Label) + " is already used by " + who;
}

// Names the host by its first endpoint, if it has one. Server stays empty, so message() leaves
// that part out.
base::Error newLabelConflictError(const Entry& e) {
  auto err = std::make_shared<LabelConflictError>();
  err->Label = e.Record.Label;
  err->ID = e.Record.ID;
  err->Source = e.Record.Source;
  if (!e.Record.Endpoints.empty()) err->Endpoint = e.Record.Endpoints.front();
  return base::Error(std::move(err));
}

// "Beta" and "beta" tie as labels, so their IDs decide; the result is 0 only when both agree.
int Compare(const Entry& a, const Entry& b) {
  auto three = [](std::string_view x, std::string_view y) {
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  if (int c = three(base::ToLowerSimple(a.Record.Label), base::ToLowerSimple(b.Record.Label))) return c;
  return three(a.Record.ID.String(), b.Record.ID.String());
}

void Sort(std::vector<Entry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return Compare(a, b) < 0; });
}

}  // namespace internal::hosts
