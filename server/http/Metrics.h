#pragma once

// What an operator watches, in Prometheus' text format (version 0.0.4): counters and gauges
// written as `name{labels} value` lines under their HELP and TYPE, and the HTTP replies of the
// account service counted by endpoint, status and error with a histogram of their latency.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace tonvia::server
{
class PrometheusText
{
public:
    // Starts a metric family; `type` is "counter", "gauge" or "histogram".
    void family (std::string_view name, std::string_view type, std::string_view help);

    // One sample; `labels` already written as key="value" pairs, or empty.
    void sample (std::string_view name, std::string_view labels, double value);

    const std::string& text() const noexcept { return out; }

    // A label value with backslash, quote and newline escaped.
    static std::string escaped (std::string_view value);

private:
    std::string out;
};

// Replies counted by endpoint, status and error reason, and how long they took from the moment
// the request was read. Safe from any thread; the labels come from a fixed set of endpoints and
// the service's own error codes, so nobody can make the series grow without end.
class ReplyMetrics
{
public:
    void record (std::string_view endpoint, unsigned status, std::string_view error, std::chrono::duration<double> took);
    void writeTo (PrometheusText& text) const;

private:
    static constexpr std::array<double, 11> bucketBounds { 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5 };

    mutable std::mutex lock;
    std::map<std::tuple<std::string, unsigned, std::string>, std::uint64_t> replies;
    std::array<std::uint64_t, bucketBounds.size()> buckets {};
    std::uint64_t count = 0;
    double totalSeconds = 0;
};

} // namespace tonvia::server
