#include "update/list/list_fetch.h"

#include "update/list/kept_list.h"
#include "update/list/list_trust.h"
#include "update/list/signature.h"
#include "update/net/http_client.h"

#include <iostream>
#include <stdexcept>

namespace k9 {

namespace {

constexpr double LIST_TIMEOUT_S = 30.0;

std::string mib(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// The one way: with `keep_list`, the kept list of `data_dir` asked for conditionally and a
// fresh list kept; without, one plain GET. The signature is fetched once, beside fresh bytes.
PatchList fetch_list(HttpClient& client, const Settings& settings, const std::string& url, double timeout_s,
                     const fs::path& data_dir, bool keep_list) {
    const ListDeadline deadline(client);

    std::optional<KeptList> kept;
    std::vector<std::string> conditions;
    if (keep_list) kept = load_kept_list(data_dir, url);
    if (kept) conditions = conditional_headers(*kept);
    if (conditions.empty()) kept.reset();

    ResponseInfo info;
    std::string body = read_patchlist_body(client, url, timeout_s, conditions, &info);
    if (keep_list && info.status == 304) {
        if (!kept) throw std::runtime_error(url + ": HTTP 304 to a request that named no kept list");
        try {
            return accept_patch_list(settings, url, kept->bytes, kept->signature, data_dir);
        } catch (const std::exception& e) {
            std::cout << "[warn] kept patch list refused (" << e.what() << "); fetching it whole" << std::endl;
            drop_kept_list(data_dir);
        }
        info = ResponseInfo{};
        body = read_patchlist_body(client, url, timeout_s, {}, &info);
        if (info.status == 304) throw std::runtime_error(url + ": HTTP 304 to a request that named no kept list");
    }

    std::string signature;
    if (lists_are_signed(settings)) signature = fetch_patch_list_signature(client, url, timeout_s);
    if (!keep_list) return accept_patch_list(settings, url, std::move(body), signature, data_dir);

    KeptList fresh;
    fresh.url = url;
    fresh.etag = info.etag;
    fresh.last_modified = info.last_modified;
    fresh.signature = signature;
    const bool keep = (!fresh.etag.empty() || !fresh.last_modified.empty()) && keepable_validator(fresh.etag) &&
                      keepable_validator(fresh.last_modified);
    if (keep) fresh.bytes = body;
    PatchList list = accept_patch_list(settings, url, std::move(body), signature, data_dir);
    // Only a list that passed its checks is kept.
    if (keep) {
        try {
            save_kept_list(data_dir, fresh);
        } catch (const std::exception& e) {
            std::cout << "[warn] patch list not kept: " << e.what() << std::endl;
            drop_kept_list(data_dir);
        }
    } else {
        drop_kept_list(data_dir);
    }
    return list;
}

}  // namespace

bool lists_are_signed(const Settings& settings) {
    return settings.patch_list_public_keys && !settings.patch_list_public_keys->empty();
}

std::string read_patchlist_body(HttpClient& client, const std::string& url, double timeout_s,
                                const std::vector<std::string>& request_headers, ResponseInfo* response) {
    std::string body;
    std::optional<std::int64_t> announced;
    bool too_large = false;
    const bool complete = client.get_stream(
        url, timeout_s,
        [&](const ResponseInfo& info) {
            if (response != nullptr) *response = info;
            body.clear();
            announced.reset();
            if (info.content_length && *info.content_length > static_cast<std::int64_t>(PATCHLIST_MAX_BYTES))
                announced = info.content_length;
            else if (info.content_length && *info.content_length > 0)
                body.reserve(static_cast<std::size_t>(*info.content_length));
        },
        [&](const char* data, std::size_t size) {
            if (announced || body.size() + size > PATCHLIST_MAX_BYTES) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        },
        request_headers);
    if (announced)
        throw std::runtime_error("patch list " + url + " is larger than the " + mib(PATCHLIST_MAX_BYTES) +
                                 " limit (Content-Length " + std::to_string(*announced) + " bytes)");
    if (too_large)
        throw std::runtime_error("patch list " + url + " is larger than the " + mib(PATCHLIST_MAX_BYTES) +
                                 " limit (more than " + std::to_string(PATCHLIST_MAX_BYTES) + " bytes received)");
    // Ended by the client's abort flag: part of a list is no list.
    if (!complete) throw HttpError(url + ": transfer aborted");
    return body;
}


std::string fetch_patch_list_signature(HttpClient& client, const std::string& list_url, double timeout_s) {
    const std::string url = signature_url(list_url);
    std::string text;
    bool too_long = false;
    bool complete = false;
    const auto keep = [&](const char* data, std::size_t size) {
        if (text.size() + size > SIGNATURE_FILE_LIMIT) {
            too_long = true;
            return false;
        }
        text.append(data, size);
        return true;
    };
    try {
        complete = client.get_stream(url, timeout_s, [](const ResponseInfo&) {}, keep);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(SIGNATURE_MISSING) + ": " + e.what());
    }
    if (too_long)
        throw std::runtime_error(std::string(SIGNATURE_MISMATCH) + ": " + url + " is longer than " +
                                 std::to_string(SIGNATURE_FILE_LIMIT) + " bytes, so no signature file");
    if (!complete) throw std::runtime_error(std::string(SIGNATURE_MISSING) + ": " + url + ": transfer ended early");
    return text;
}

PatchList read_patch_list(HttpClient& client, const Settings& settings, const std::string& url, double timeout_s,
                          const fs::path& data_dir) {
    return fetch_list(client, settings, url, timeout_s, data_dir, false);
}

PatchList fetch_patch_list(HttpClient& client, const Settings& settings, const fs::path& data_dir) {
    if (!settings.patchlist_url || settings.patchlist_url->empty())
        throw std::runtime_error("setting patchlist_url is missing");
    return fetch_list(client, settings, *settings.patchlist_url, LIST_TIMEOUT_S, data_dir, !data_dir.empty());
}

}  // namespace k9
