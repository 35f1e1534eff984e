/*
 * Turns the final header block of an answer into one verdict, without state or side effects.
 * decide sorts out error statuses first, then unrequested content codings, and only then hands the
 * answer to the rules for a plain stream, a partial answer or a full answer to a ranged request.
 * Those compare the announced size, tag and position with what the item already holds. Header
 * values are parsed strictly, and one that does not parse counts as absent. The caller carries out
 * the verdict and keeps the counters passed in through the context.
 */
#include "core/engine/response_rules.h"

#include <algorithm>

#include "core/support/ascii.h"
#include "core/support/file_extension.h"

namespace kesto {

namespace {

// A non-empty run of ASCII digits that fits in a signed 64-bit integer.
std::optional<int64_t> parseDigits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. At 922337203685477580 a
        // further digit 7 still fits and gives INT64_MAX, while an 8 is turned away.
        if (value > (INT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The result is a view into the caller's text, so it must not outlive it. A blank tag counts as no
// tag, and W/"a" and "a" come out equal.
std::optional<std::string_view> normalizedTag(std::optional<std::string_view> tag) {
    if (!tag) {
        return std::nullopt;
    }
    std::string_view text = ascii::trim(*tag);
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.starts_with("W/")) {
        text.remove_prefix(2);
    }
    return text;
}

ResponseDecision make(ResponseAction action) {
    ResponseDecision decision;
    decision.action = action;
    return decision;
}

// The total and tag describe the new file on the server; an absent total means its size is not
// known.
ResponseDecision changed(std::optional<int64_t> total, const std::optional<std::string>& etag) {
    ResponseDecision decision = make(ResponseAction::fileChanged);
    decision.total = total;
    decision.etag = etag;
    return decision;
}

ResponseDecision decidePlain(const ResponseHead& head, const ResponseContext& context) {
    // A plain stream is written from byte 0 on, so only a whole answer fits.
    // 203 is a whole answer passed on by a transforming proxy.
    if (head.status != 200 && head.status != 203) {
        return make(ResponseAction::refuse);
    }
    ResponseDecision decision = make(ResponseAction::accept);
    // A decoded body's length is not the encoded length the server announced.
    if (head.contentLength > 0 && !context.decoding) {
        // A length of 0 or -1 tells nothing here and is skipped. Otherwise an unknown total is
        // learnt from it, and a known total that differs means another file.
        if (!context.totalBytes) {
            decision.learnedTotal = head.contentLength;
        } else if (*context.totalBytes != head.contentLength) {
            return changed(head.contentLength, head.etag);
        }
    }
    decision.storeEtag = head.etag;
    return decision;
}

// Checks the position before the identity: bytes that start anywhere but at the segment's next
// byte cannot be written there, whatever the tag says.
ResponseDecision decidePartial(const ResponseHead& head, const ResponseContext& context) {
    const auto range = ResponseRules::parseContentRange(head.contentRange);
    if (!range || !range->start || *range->start != context.segmentNext) {
        // badRange counts earlier misfits only, so the first one gives 0 + 1 and is refused, while
        // the second gives 1 + 1 and drops ranges for the whole download.
        ResponseDecision decision =
            make(context.badRange + 1 >= 2 ? ResponseAction::restartWithoutRanges
                                           : ResponseAction::refuse);
        decision.badRange = true;
        return decision;
    }
    // A total of "*" parses as absent, which leaves the tag comparison alone to reveal a changed
    // file.
    const bool sizeChanged =
        range->total && context.totalBytes && *range->total != *context.totalBytes;
    if (sizeChanged || ResponseRules::etagsDiffer(head.etag, context.etag)) {
        return changed(range->total ? range->total : context.totalBytes, head.etag);
    }
    ResponseDecision decision = make(ResponseAction::accept);
    // A tag the item already holds is kept, even when the server now sends the same one with a
    // weak marker.
    if (!context.etag && head.etag) {
        decision.storeEtag = head.etag;
    }
    return decision;
}

// Handles a 200 to a ranged request, where the server ignored the range. A changed file is looked
// for first, since restarting without ranges would otherwise go on with an outdated total and tag.
ResponseDecision decideFull(const ResponseHead& head, const ResponseContext& context) {
    const bool sizeChanged =
        head.contentLength > 0 && context.totalBytes && *context.totalBytes != head.contentLength;
    if (sizeChanged || ResponseRules::etagsDiffer(head.etag, context.etag)) {
        return changed(head.contentLength > 0 ? std::optional<int64_t>(head.contentLength)
                                              : context.totalBytes,
                       head.etag);
    }
    // The whole file from byte 0 is exactly what a lone fresh segment asked for;
    // anywhere else it would land at the wrong offset.
    if (context.segmentCount == 1 && context.segmentNext == 0) {
        return make(ResponseAction::accept);
    }
    return make(ResponseAction::restartWithoutRanges);
}

}  // namespace

std::optional<int64_t> ResponseRules::parseCount(std::string_view text) {
    return parseDigits(ascii::trim(text));
}

std::optional<ContentRange> ResponseRules::parseContentRange(
    std::optional<std::string_view> value) {
    if (!value) {
        return std::nullopt;
    }
    const size_t space = value->find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = ascii::trim(value->substr(space + 1));
    const size_t slash = rest.find('/');
    // A slash at either edge leaves the span or the total empty.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
        return std::nullopt;
    }
    ContentRange result;
    result.total = parseDigits(ascii::trim(rest.substr(slash + 1)));
    const std::string_view span = ascii::trim(rest.substr(0, slash));
    if (span == "*") {
        return result;
    }
    const size_t dash = span.find('-');
    // Exactly one dash is allowed, so a signed bound such as "-5-10" or "0--5" fails.
    if (dash == std::string_view::npos || span.find('-', dash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    result.start = parseDigits(span.substr(0, dash));
    result.end = parseDigits(span.substr(dash + 1));
    if (!result.start || !result.end) {
        return std::nullopt;
    }
    return result;
}

// A missing or blank tag on either side is no evidence of a change, so the answer is then false.
bool ResponseRules::etagsDiffer(std::optional<std::string_view> fresh,
                                std::optional<std::string_view> known) {
    const auto a = normalizedTag(fresh);
    const auto b = normalizedTag(known);
    return a && b && *a != *b;
}

bool ResponseRules::isEncoded(std::optional<std::string_view> contentEncoding) {
    if (!contentEncoding) {
        return false;
    }
    const std::string_view coding = ascii::trim(*contentEncoding);
    return !coding.empty() && !ascii::equalsIgnoringCase(coding, "identity") &&
           !ascii::equalsIgnoringCase(coding, "none");
}

bool ResponseRules::codingIsTheFile(std::string_view contentEncoding, std::string_view fileName) {
    const std::string_view coding = ascii::trim(contentEncoding);
    const std::string_view extension = fileExtension(fileName);
    if (ascii::equalsIgnoringCase(coding, "gzip") || ascii::equalsIgnoringCase(coding, "x-gzip")) {
        return ascii::equalsIgnoringCase(extension, "gz") ||
               ascii::equalsIgnoringCase(extension, "tgz");
    }
    if (ascii::equalsIgnoringCase(coding, "br")) {
        return ascii::equalsIgnoringCase(extension, "br");
    }
    if (ascii::equalsIgnoringCase(coding, "zstd")) {
        return ascii::equalsIgnoringCase(extension, "zst");
    }
    return false;
}

ResponseDecision ResponseRules::decide(const ResponseHead& head, const ResponseContext& context) {
    const long status = head.status;
    if (status == 401 || status == 403 || status == 404 || status == 410) {
        return make(context.downloadedBytes > 0 ? ResponseAction::linkExpired
                                                : ResponseAction::linkFailed);
    }
    if (status == 416) {
        // No range was asked for in this case, so a 416 says nothing about the file's size.
        if (!context.acceptsRanges) {
            return make(ResponseAction::refuse);
        }
        const auto range = parseContentRange(head.contentRange);
        return changed(range ? range->total : std::nullopt, head.etag);
    }
    if (status >= 400) {
        // The count includes this request, so 2 means another one is open and fewer connections
        // may help. A lone request is refused like other errors.
        if ((status == 429 || status == 503) && context.liveRequests >= 2) {
            return make(ResponseAction::serverCap);
        }
        return make(ResponseAction::refuse);
    }
    // Must come before the status rules below, which would accept encoded bytes as file content.
    // isEncoded is false for an absent value, so the dereference that follows always has one.
    if (status >= 200 && status < 300 && !context.decoding && isEncoded(head.contentEncoding) &&
        !codingIsTheFile(*head.contentEncoding, context.fileName)) {
        return make(ResponseAction::decodeContent);
    }
    if (!context.acceptsRanges) {
        return decidePlain(head, context);
    }
    if (status == 206) {
        return decidePartial(head, context);
    }
    if (status == 200) {
        return decideFull(head, context);
    }
    // Any other answer to a ranged request (203, 204, 300, 304, ...) would put
    // a body that is not the asked range at the segment's offset.
    return make(ResponseAction::refuse);
}

}  // namespace kesto
