// Failure codes, HTTP statuses and the JSON answers of the agent.
//
// Every failure code the system uses maps to one HTTP status (a fixed table,
// built before the first request and only read afterwards). `StatusFor` turns
// any error into the status and the Failure to send; the writers put JSON
// bodies, indented by two spaces with a final line feed, on an answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "http/message.hpp"
#include "opreg/failure.hpp"

namespace kelvra::api {

// The body of every error answer.
struct envelope {
  opreg::Failure Error;
  std::string Task;  // the task id, when the failure is that of a waited-for task
};
KV_RECORD(envelope, KV_FIELD(Error, R"(json:"error")"), KV_FIELD(Task, R"(json:"task,omitempty")"));

// The status of a failure code; 500 for a code outside the table.
int StatusOfCode(std::string_view code);
// A held Failure: its code's status and a copy; a missing parameter: 422
// parameter_required; a state not-found error: 404 not_found; else 500 internal.
std::pair<int, opreg::Failure> StatusFor(const base::Error& err);

// The value as JSON with Content-Type "application/json".
void WriteJSON(http::ResponseWriter& w, int status, base::Ref value);
template <class T>
void WriteJSONOf(http::ResponseWriter& w, int status, const T& value) {
  WriteJSON(w, status, base::RefOf(value));
}
// The envelope of StatusFor's failure at its status.
void WriteError(http::ResponseWriter& w, const base::Error& err);
// The envelope at a fixed status, whatever the table says.
void WriteErrorStatus(http::ResponseWriter& w, int status, const opreg::Failure& f, std::string task = "");

// The number of codes in the table (for tests).
size_t statusTableSize();
// Every code of the table, sorted in byte order.
std::vector<std::string> FailureCodes();

}  // namespace kelvra::api
