/*
 * Builds Prometheus exposition text into one string. family writes the HELP and TYPE lines, sample
 * writes one value line, and escaped prepares label values. ReplyMetrics::record counts each reply
 * under a mutex, into per-label counters and cumulative latency buckets. writeTo takes the same
 * mutex to render them, so it sees a consistent snapshot while record runs on other threads.
 */
#include "http/Metrics.h"

#include <cmath>
#include <cstdio>

namespace tonvia::server
{
void PrometheusText::family (std::string_view name, std::string_view type, std::string_view help)
{
    out.append ("# HELP ").append (name).append (" ").append (help).append ("\n");
    out.append ("# TYPE ").append (name).append (" ").append (type).append ("\n");
}

void PrometheusText::sample (std::string_view name, std::string_view labels, double value)
{
    out.append (name);

    if (! labels.empty())
        out.append ("{").append (labels).append ("}");

    char number[64];

    // Infinities use the format's "+Inf" and "-Inf". Whole numbers below 1e15 print without a
    // decimal point (3.0 as "3"), and other values print with nine significant digits.
    if (std::isinf (value))
        std::snprintf (number, sizeof (number), value > 0 ? "+Inf" : "-Inf");
    else if (value == std::floor (value) && std::fabs (value) < 1e15)
        std::snprintf (number, sizeof (number), "%.0f", value);
    else
        std::snprintf (number, sizeof (number), "%.9g", value);

    out.append (" ").append (number).append ("\n");
}

std::string PrometheusText::escaped (std::string_view value)
{
    std::string result;

    for (const auto c : value)
    {
        // A backslash or quote gets a backslash before it, so a"b becomes a\"b.
        if (c == '\\' || c == '"')
            result += '\\', result += c;
        else if (c == '\n')
            result += "\\n";
        else
            result += c;
    }

    return result;
}

void ReplyMetrics::record (std::string_view endpoint, unsigned status, std::string_view error, std::chrono::duration<double> took)
{
    const std::lock_guard guard (lock);
    ++replies[{ std::string (endpoint), status, std::string (error) }];

    // Buckets are cumulative: a 0.004 s reply counts in every bucket from 0.005 up, but not in
    // 0.001 or 0.0025.
    for (size_t i = 0; i < bucketBounds.size(); ++i)
        if (took.count() <= bucketBounds[i])
            ++buckets[i];

    ++count;
    totalSeconds += took.count();
}

void ReplyMetrics::writeTo (PrometheusText& text) const
{
    const std::lock_guard guard (lock);

    text.family ("tonvia_http_replies_total", "counter", "Account service replies by endpoint, status and error (empty when it succeeded).");

    for (const auto& [key, n] : replies)
    {
        const auto& [endpoint, status, error] = key;
        text.sample ("tonvia_http_replies_total",
                     "endpoint=\"" + PrometheusText::escaped (endpoint) + "\",status=\"" + std::to_string (status) + "\",error=\""
                         + PrometheusText::escaped (error) + "\"",
                     (double) n);
    }

    text.family ("tonvia_http_request_duration_seconds", "histogram", "From a request read to its reply, waiting for a worker included.");

    for (size_t i = 0; i < bucketBounds.size(); ++i)
    {
        char bound[32];
        // %g writes the bounds as "0.001", "0.0025" … "1", "2.5".
        std::snprintf (bound, sizeof (bound), "%g", bucketBounds[i]);
        text.sample ("tonvia_http_request_duration_seconds_bucket", std::string ("le=\"") + bound + "\"", (double) buckets[i]);
    }

    // The +Inf bucket equals the total count, since every reply falls at or below infinity.
    text.sample ("tonvia_http_request_duration_seconds_bucket", "le=\"+Inf\"", (double) count);
    text.sample ("tonvia_http_request_duration_seconds_sum", "", totalSeconds);
    text.sample ("tonvia_http_request_duration_seconds_count", "", (double) count);
}

} // namespace tonvia::server
