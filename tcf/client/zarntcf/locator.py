"""The Locator and PathMap commands of a TCF peer.

    Locator sync                 -> R <error report>  (once every earlier command is processed)
    Locator getAgentID           -> R <error report> <agent ID>
    Locator redirect <peer>      -> R <error report>  (peer: its ID, or an object of attributes)
    PathMap get                  -> R <error report> <array of rules>
    PathMap set <array of rules> -> R <error report>; then E PathMap changed to every channel
"""

from .errors import ProtocolError, ReplyError, parse_error_report

LOCATOR = "Locator"
PATH_MAP = "PathMap"


class LocatorClient:
    def __init__(self, channel):
        self.channel = channel

    def _timeout(self, timeout):
        return timeout or self.channel.timeout

    def sync_async(self):
        return self.channel.send_command(LOCATOR, "sync")

    def sync(self, timeout=None):
        """Wait until the peer has answered every command sent before."""
        finish_sync(self.sync_async(), self._timeout(timeout))

    def get_agent_id(self, timeout=None):
        res = self.channel.command(LOCATOR, "getAgentID").result(self._timeout(timeout))
        if len(res) != 1 or not isinstance(res[0], str):
            raise ProtocolError("getAgentID: expected one string, got %r" % (res,))
        return res[0]

    def redirect(self, peer, timeout=None):
        """Redirect the channel to peer (an ID or a dict of attributes)."""
        res = self.channel.command(LOCATOR, "redirect", peer).result(self._timeout(timeout))
        if res:
            raise ProtocolError("redirect: expected no result, got %r" % (res,))


def finish_sync(reply, timeout):
    # The error field may be there (empty or a report) or left out.
    fields, complete = reply.fields(timeout)
    if len(fields) > 1 or not complete:
        raise ProtocolError("sync: expected at most an error report, got %r" % (fields,))
    report = parse_error_report(fields[0] if fields else None)
    if report is not None:
        raise ReplyError(LOCATOR, "sync", report)


class PathMapClient:
    def __init__(self, channel):
        self.channel = channel

    def get(self, timeout=None):
        """The rules as a list of dicts (attribute -> value)."""
        res = self.channel.command(PATH_MAP, "get").result(timeout or self.channel.timeout)
        if len(res) != 1 or not (res[0] is None or isinstance(res[0], list)):
            raise ProtocolError("PathMap get: expected an array, got %r" % (res,))
        return res[0] or []

    def set(self, rules, timeout=None):
        """Replace every rule with rules (a list of dicts)."""
        res = self.channel.command(PATH_MAP, "set", list(rules)).result(timeout or self.channel.timeout)
        if res:
            raise ProtocolError("PathMap set: expected no result, got %r" % (res,))


__all__ = ["LocatorClient", "PathMapClient", "ReplyError"]
