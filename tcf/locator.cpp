// The Locator commands every peer answers: "sync", "getAgentID" and
// "redirect". This agent discovers no peers and forwards to none, so a
// redirect succeeds only towards the agent itself. Dispatch thread only.
#include <string.h>

#include <set>
#include <string>

#include "tcf_errors.h"
#include "tcf_internal.h"
#include "tcf_json.h"
#include "tcf_uuid.h"

namespace {

std::set<std::string> own_peers;

struct RedirectPeer {
    std::string id;
    std::string agent_id;
};

// Member values of a peer are strings; other members are skipped.
void read_peer_member(InputStream *inp, const char *name, void *arg)
{
    RedirectPeer *p = static_cast<RedirectPeer *>(arg);
    char buf[256];
    if (strcmp(name, "ID") == 0) {
        json_read_string(inp, buf, sizeof buf);
        p->id = buf;
    } else if (strcmp(name, "AgentID") == 0) {
        json_read_string(inp, buf, sizeof buf);
        p->agent_id = buf;
    } else {
        json_skip_object(inp);
    }
}

void command_sync(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    tcf::channel_reply_after_earlier(c, token);
}

void command_get_agent_id(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_string(&c->out, locator_agent_id());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_redirect(char *token, Channel *c, void *)
{
    // Kept in static storage: a malformed argument leaves by exception.
    static RedirectPeer peer;
    peer = RedirectPeer();
    InputStream *inp = &c->inp;
    while (peek_stream(inp) == ' ' || peek_stream(inp) == '\t' || peek_stream(inp) == '\r' || peek_stream(inp) == '\n')
        read_stream(inp);
    if (peek_stream(inp) == '{') {
        json_read_struct(inp, read_peer_member, &peer);
    } else {
        char buf[256];
        json_read_string(inp, buf, sizeof buf);
        peer.id = buf;
    }
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
    bool self = (!peer.id.empty() && own_peers.count(peer.id)) ||
                (!peer.agent_id.empty() && peer.agent_id == locator_agent_id());
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    // Already connected to itself; any other peer is unknown here.
    write_errno(&c->out, self ? 0 : set_errno(ERR_UNKNOWN_PEER, "Unknown peer ID"));
    write_stream(&c->out, MARKER_EOM);
}

}  // namespace

namespace tcf {

void locator_add_commands(Protocol *p)
{
    add_command_handler2(p, "Locator", "sync", command_sync, nullptr);
    add_command_handler2(p, "Locator", "getAgentID", command_get_agent_id, nullptr);
    add_command_handler2(p, "Locator", "redirect", command_redirect, nullptr);
}

}  // namespace tcf

extern "C" const char *locator_agent_id(void)
{
    // Made once, on whichever thread asks first.
    static const std::string id = [] {
        char buf[40];
        create_uuid(buf, sizeof buf);
        return std::string(buf);
    }();
    return id.c_str();
}

extern "C" void locator_add_own_peer(const char *peer_id)
{
    own_peers.insert(peer_id);
}
