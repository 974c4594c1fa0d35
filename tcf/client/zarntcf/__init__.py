"""A TCF client for the "Zarn" configuration service, standard library only.

Layers, bottom up: framing (the TCP byte stuffing and message fields),
messages (JSON arguments and error reports), channel (socket, Hello,
tokens, replies and events), streams (the Streams service client),
locator (the Locator and PathMap commands) and zarn (one method per
command of the service).
"""

from .errors import ErrorReport, ProtocolError, ReplyError, ChannelClosed
from .channel import Channel, connect
from .streams import StreamsClient
from .locator import LocatorClient, PathMapClient
from .zarn import ZarnClient

__all__ = [
    "ErrorReport", "ProtocolError", "ReplyError", "ChannelClosed",
    "Channel", "connect", "StreamsClient", "ZarnClient", "LocatorClient", "PathMapClient",
]
