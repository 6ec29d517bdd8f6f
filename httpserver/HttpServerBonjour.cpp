#include "httpserver/HttpServerBonjour.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "httpserver/HttpServerLogger.h"
#include "platform/MainQueue.h"

// Everything one registration needs. The Avahi objects are touched on Avahi's poll thread (inside
// its callbacks, which run with the poll lock held) or by stop() after that thread has ended.
struct HttpServerBonjour::Session {
    std::string className;
    CompletionCallback didComplete;
    std::weak_ptr<Session> self;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceResolver* resolver = nullptr;

    uint16_t port = 0;
    std::string type;
    std::map<std::string, std::string> txtRecord;
    bool txtFailed = false;  // the TXT record was refused once; later registrations go without it

    mutable std::mutex nameMutex;  // the name changes on the poll thread when Avahi reports a collision
    std::string name;

    std::optional<std::string> targetHost;  // main thread only

    // Runs task on the main queue unless the session has been stopped by then.
    void postToMain(std::function<void(Session&)> task) {
        if (!MainQueue::hasMain()) return;
        MainQueue::main().post([weak = self, task = std::move(task)] {
            if (auto session = weak.lock()) task(*session);
        });
    }

    // Logs "Bonjour registration error" on the main queue with an Avahi error code.
    void postRegistrationError(int code) {
        postToMain([code](Session&) {
            HTTP_SERVER_LOG_ERROR("Bonjour registration error %i (domain %i)", code, 0);
            HTTP_SERVER_LOG_VERBOSE("Avahi: %s", avahi_strerror(code));
        });
    }

    std::string currentName() const {
        std::lock_guard<std::mutex> lock(nameMutex);
        return name;
    }

    // Picks Avahi's alternative for a name that is already taken on the network ("name #2").
    void renameAfterCollision() {
        std::lock_guard<std::mutex> lock(nameMutex);
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    // Adds the service to the entry group and commits it (poll thread, or inside avahi_client_new).
    void registerService(AvahiClient* c) {
        if (!group) {
            group = avahi_entry_group_new(c, &Session::groupCallback, this);
            if (!group) {
                postRegistrationError(avahi_client_errno(c));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group)) return;

        for (int attempt = 0; attempt < 16; ++attempt) {
            AvahiStringList* txt = nullptr;
            if (!txtFailed) {
                for (const auto& [key, value] : txtRecord)
                    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
            }
            const std::string serviceName = currentName();
            int result =
                avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     serviceName.c_str(), type.c_str(), "local", nullptr, port, txt);
            avahi_string_list_free(txt);
            if (result == AVAHI_ERR_COLLISION) {
                renameAfterCollision();
                avahi_entry_group_reset(group);
                continue;
            }
            if (result < 0 && !txtRecord.empty() && !txtFailed) {
                // The record was refused with its TXT data: publish without it, as a failed
                // TXT update would leave the service itself in place.
                txtFailed = true;
                postToMain([](Session&) { HTTP_SERVER_LOG_ERROR("Failed setting TXTData"); });
                avahi_entry_group_reset(group);
                continue;
            }
            if (result < 0) {
                postRegistrationError(result);
                return;
            }
            result = avahi_entry_group_commit(group);
            if (result < 0) postRegistrationError(result);
            return;
        }
        postRegistrationError(AVAHI_ERR_COLLISION);
    }

    // Resolves the service just registered to learn the host name it is published under.
    void startResolution(AvahiClient* c) {
        if (resolver) return;
        const std::string serviceName = currentName();
        resolver = avahi_service_resolver_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceName.c_str(), type.c_str(),
                                              "local", AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                              &Session::resolverCallback, this);
        if (!resolver) postToMain([](Session&) { HTTP_SERVER_LOG_ERROR("Failed starting Bonjour resolution"); });
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* session = static_cast<Session*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: session->registerService(c); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name changed or collided: the daemon re-announces; our records follow it.
                if (session->group) avahi_entry_group_reset(session->group);
                break;
            case AVAHI_CLIENT_FAILURE: session->postRegistrationError(avahi_client_errno(c)); break;
            case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* session = static_cast<Session*>(userdata);
        session->group = g;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                session->postToMain([](Session& s) {
                    HTTP_SERVER_LOG_VERBOSE("Bonjour registration complete for %s", s.className.c_str());
                });
                session->startResolution(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                session->renameAfterCollision();
                avahi_entry_group_reset(g);
                session->registerService(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                session->postRegistrationError(avahi_client_errno(avahi_entry_group_get_client(g)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    static void resolverCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                 const char*, const char*, const char*, const char* hostName, const AvahiAddress*,
                                 uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* session = static_cast<Session*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            std::string host = hostName ? hostName : "";
            session->postToMain([host](Session& s) {
                if (host.empty()) return;
                s.targetHost = host;
                HTTP_SERVER_LOG_INFO("%s now locally reachable at %s", s.className.c_str(),
                                     HttpServerBonjour::serverURL(host, s.port).c_str());
                if (s.didComplete) s.didComplete();
            });
        } else {
            const int code = avahi_client_errno(avahi_service_resolver_get_client(r));
            // A resolution that simply runs out of time ends without a message.
            if (code != AVAHI_ERR_TIMEOUT) {
                session->postToMain(
                    [code](Session&) { HTTP_SERVER_LOG_ERROR("Bonjour resolution error %i (domain %i)", code, 0); });
            }
        }
        avahi_service_resolver_free(r);
        session->resolver = nullptr;
    }
};

HttpServerBonjour::HttpServerBonjour(std::string className, CompletionCallback didComplete)
    : className_(std::move(className)), didComplete_(std::move(didComplete)) {}

HttpServerBonjour::~HttpServerBonjour() { stop(); }

void HttpServerBonjour::start(const std::string& name, const std::string& type,
                              const std::map<std::string, std::string>& txtRecord, uint16_t port) {
    stop();
    auto session = std::make_shared<Session>();
    session->self = session;
    session->className = className_;
    session->didComplete = didComplete_;
    session->name = name;
    session->type = type;
    session->txtRecord = txtRecord;
    session->port = port;

    session->poll = avahi_threaded_poll_new();
    if (!session->poll) {
        HTTP_SERVER_LOG_ERROR("Failed creating CFNetService for registration");
        return;
    }
    int error = 0;
    // Flags 0: no waiting for a daemon that is not there; the server then runs unpublished.
    session->client = avahi_client_new(avahi_threaded_poll_get(session->poll), AvahiClientFlags(0),
                                       &Session::clientCallback, session.get(), &error);
    if (!session->client) {
        HTTP_SERVER_LOG_ERROR("Failed creating CFNetService for registration");
        HTTP_SERVER_LOG_VERBOSE("Avahi: %s", avahi_strerror(error));
        avahi_threaded_poll_free(session->poll);
        return;
    }
    if (avahi_threaded_poll_start(session->poll) < 0) {
        HTTP_SERVER_LOG_ERROR("Failed creating CFNetService for registration");
        avahi_client_free(session->client);
        avahi_threaded_poll_free(session->poll);
        return;
    }
    session_ = std::move(session);
}

void HttpServerBonjour::stop() {
    if (!session_) return;
    std::shared_ptr<Session> session = std::move(session_);
    session_.reset();
    // Ends the poll thread first: no Avahi callback runs after this, so the objects can go.
    avahi_threaded_poll_stop(session->poll);
    if (session->resolver) avahi_service_resolver_free(session->resolver);
    if (session->group) avahi_entry_group_free(session->group);
    avahi_client_free(session->client);
    avahi_threaded_poll_free(session->poll);
    session->resolver = nullptr;
    session->group = nullptr;
    session->client = nullptr;
    session->poll = nullptr;
}

std::optional<std::string> HttpServerBonjour::name() const {
    if (!session_) return std::nullopt;
    std::string value = session_->currentName();
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> HttpServerBonjour::type() const {
    if (!session_ || session_->type.empty()) return std::nullopt;
    return session_->type;
}

std::optional<std::string> HttpServerBonjour::targetHost() const {
    if (!session_) return std::nullopt;
    return session_->targetHost;
}

std::string HttpServerBonjour::serverURL(const std::string& targetHost, uint16_t port) {
    std::string host = targetHost;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return {};
    if (port == 80) return "http://" + host + "/";
    return "http://" + host + ":" + std::to_string(port) + "/";
}
