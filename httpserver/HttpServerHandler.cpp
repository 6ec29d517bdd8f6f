#include "httpserver/HttpServerHandler.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "httpserver/HttpServerLogger.h"
#include "platform/Utf8.h"

// ---- HandlerCompletionBlock

struct HandlerCompletionBlock::State {
    explicit State(Deliver deliverBlock) : deliver(std::move(deliverBlock)) {}

    // A handler that lets go of its completion without calling it still ends its request.
    ~State() {
        if (!called.exchange(true) && deliver) deliver(nullptr);
    }

    Deliver deliver;
    std::atomic<bool> called{false};
};

HandlerCompletionBlock::HandlerCompletionBlock(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void HandlerCompletionBlock::operator()(std::shared_ptr<HttpServerResponse> response) const {
    if (!state_) return;
    if (state_->called.exchange(true)) {
        HTTP_SERVER_LOG_ERROR("Handler completion called more than once; the later call is ignored");
        return;
    }
    // The delivery may be the last use of the connection: release it right after.
    Deliver deliver = std::move(state_->deliver);
    state_->deliver = nullptr;
    deliver(std::move(response));
}

bool HandlerCompletionBlock::wasCalled() const { return !state_ || state_->called.load(); }

// ---- HttpServerHandler

HttpServerHandler::HttpServerHandler(HandlerMatchBlock matchBlock, HandlerAsyncProcessBlock asyncProcessBlock,
                                     HttpServerHandlerOptions options)
    : matchBlock_(std::move(matchBlock)),
      asyncProcessBlock_(std::move(asyncProcessBlock)),
      workload_(options.workload),
      inlineTest_(std::move(options.inlineTest)) {}

HandlerAsyncProcessBlock HttpServerHandler::asyncAdapter(HandlerProcessBlock processBlock) {
    return [processBlock = std::move(processBlock)](const std::shared_ptr<HttpServerRequest>& request,
                                                    HandlerCompletionBlock completion) {
        completion(processBlock(request));
    };
}

// ---- HttpServerPathPattern

namespace {
// Bounds on one search, so a hostile path cannot make a pattern run for long.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
}  // namespace

struct HttpServerPathPattern::Impl {
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
    uint32_t captureCount = 0;
};

HttpServerPathPattern::HttpServerPathPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServerPathPattern::~HttpServerPathPattern() = default;

std::shared_ptr<const HttpServerPathPattern> HttpServerPathPattern::compile(const std::string& pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    auto impl = std::make_unique<Impl>();
    impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF, &errorCode, &errorOffset, nullptr));
    if (!impl->code) return nullptr;
    pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    impl->context.reset(pcre2_match_context_create(nullptr));
    if (!impl->context) return nullptr;
    pcre2_set_match_limit(impl->context.get(), kMatchLimit);
    pcre2_set_depth_limit(impl->context.get(), kDepthLimit);
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &impl->captureCount);
    return std::make_shared<const HttpServerPathPattern>(std::move(impl));
}

bool HttpServerPathPattern::findAll(const std::string& subject, std::vector<std::string>& captures) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
    if (!data) return false;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const PCRE2_SIZE length = subject.size();
    PCRE2_SIZE offset = 0;
    uint32_t options = 0;
    bool matched = false;
    // The global search of pcre2demo: after an empty match, retry at the same place without allowing
    // another empty match, then move on by one character.
    while (offset <= length) {
        int rc = pcre2_match(impl_->code.get(), text, length, offset, options, data.get(), impl_->context.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (options == 0) break;
            // Step over one character (a whole UTF-8 sequence).
            offset = nextUTF8CharacterOffset(subject, offset);
            options = 0;
            continue;
        }
        if (rc < 0) return false;  // match limit hit or another failure: no match
        matched = true;
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        for (uint32_t group = 1; group <= impl_->captureCount; ++group) {
            if (static_cast<int>(group) >= rc) break;  // groups past the last set one did not take part
            PCRE2_SIZE start = ovector[2 * group];
            PCRE2_SIZE end = ovector[2 * group + 1];
            if (start == PCRE2_UNSET) continue;
            captures.emplace_back(subject, start, end - start);
        }
        offset = ovector[1];
        options = (ovector[0] == ovector[1]) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        if (offset > length) break;
    }
    return matched;
}
