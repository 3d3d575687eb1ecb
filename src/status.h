// What the metrics listener serves: its routes (the status page and what the page loads, the
// status as JSON, the metrics), the headers every answer carries, and the JSON itself. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "health.h"
#include "metrics.h"

// What a route answers with.
enum class Resource { kPage, kScript, kStyle, kIcon, kStatus, kMetrics };

struct Route {
  std::string_view path;  // matched exactly, without the query
  Resource resource;
  std::string_view contentType;
};

// The routes of the metrics listener, in one table.
inline constexpr Route kRoutes[] = {
    {"/", Resource::kPage, "text/html; charset=utf-8"},
    {"/status.js", Resource::kScript, "text/javascript; charset=utf-8"},
    {"/status.css", Resource::kStyle, "text/css; charset=utf-8"},
    {"/status.svg", Resource::kIcon, "image/svg+xml"},
    {"/status.json", Resource::kStatus, "application/json"},
    {"/metrics", Resource::kMetrics, kMetricsContentType},
};

// The route of a request's target (any query), or nullptr for none.
const Route* findRoute(std::string_view target);
// The answer's status for a request: 200 for GET or HEAD of a route, 405 for another method
// there, 404 for any other path.
int routeStatus(std::string_view method, std::string_view target);

// The headers every answer carries besides its type and length, name and value: the page may
// load, run and fetch only what its own origin serves, the browser takes each answer as the type
// it says, and nothing is kept (no cookie is ever set, no answer stored, no address sent on).
inline constexpr std::pair<std::string_view, std::string_view> kSafetyHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
};

// The built-in page, its script, style and icon (made from src/page/ at build time).
std::string_view staticResource(Resource r);

// The status of the run as JSON, into *out (cleared first, its capacity kept): the run, then
// every stream of `table` by its label, never its key. `samples` is how many history samples the
// run has taken; each stream's history holds those after the first `since` of them (all it
// holds for 0). `wallNow` is now in seconds since the Unix epoch. The fields are in the README.
void renderStatusJson(const StreamTable& table, const RunInfo& run, Clock::time_point now,
                      double wallNow, uint64_t samples, uint64_t since, std::string* out);

// The value of `name` in a target's query as a count ("since=12"), or 0.
uint64_t queryCount(std::string_view target, std::string_view name);
