#!/usr/bin/python3
"""In-memory development control server.

Speaks the control API and the signaling API over HTTP(S) with the JSON
envelope the agent expects, and offers /_dev/ endpoints that tests use to
inspect what was asked and to inject faults. Those endpoints and the app page
hand out tokens and passwords, so they answer only holders of a per-run
secret. Nothing is persisted.
Standard library only; see README.md next to this file for the endpoint list.
"""

import argparse
import hmac
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY_BYTES = 1 << 20          # larger request bodies are refused
MAX_REPEATED_BODY_BYTES = 64 << 20  # the largest answer a body fault makes
MAX_DISCARD_BYTES = 16 << 20      # refused bodies up to this size are read and dropped
MAX_RECORDED_REQUESTS = 10000      # oldest records are dropped beyond this
MAX_EVENTS = 10000
MAX_ROOM_MESSAGES = 10000          # per room; a room is a test fixture, not a log
MAX_LISTED_MESSAGES = 100          # per signaling receive answer
IDLE_CONNECTION_TIMEOUT_S = 120
MAX_CONNECTIONS = 256              # open connections; more are closed at once
DEFAULT_ROOM_EXPIRES_IN_S = 600
DEFAULT_ACCOUNT = "dev@example.invalid"

# Envelope codes of this server. 4002 is the one the agent gives meaning to.
CODE_BAD_REQUEST = 4000
CODE_BAD_CREDENTIALS = 4001
CODE_INVALID_ACCESS_TOKEN = 4002
CODE_INVALID_REFRESH_TOKEN = 4003
CODE_NOT_FOUND = 4004
CODE_FORBIDDEN = 4030
CODE_METHOD_NOT_ALLOWED = 4005
CODE_SESSION_CLOSED = 4009
CODE_TOO_LARGE = 4013
CODE_NO_ROUTE = 4040
CODE_INTERNAL = 5000

HTTP_FOR_CODE = {
    CODE_BAD_REQUEST: 400,
    CODE_BAD_CREDENTIALS: 401,
    CODE_INVALID_ACCESS_TOKEN: 401,
    CODE_INVALID_REFRESH_TOKEN: 401,
    CODE_NOT_FOUND: 404,
    CODE_FORBIDDEN: 403,
    CODE_METHOD_NOT_ALLOWED: 405,
    CODE_SESSION_CLOSED: 409,
    CODE_TOO_LARGE: 413,
    CODE_NO_ROUTE: 404,
}

FAULT_MODES = ("envelope", "body", "delay", "reset", "invalidate")

# The development secret travels in this header (scripts, the page's own
# calls) or, where a browser cannot add a header (opening the page), in this
# query parameter.
SECRET_HEADER = "X-Dev-Secret"
SECRET_PARAM = "secret"
MIN_SECRET_CHARS = 16
SECRET_IN_TARGET = re.compile(r"([?&]%s=)[^&\s]*" % SECRET_PARAM)

APP_PAGE_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app.html")
# The app page's terminal emulator, from the npm packages in tools/.
XTERM_PACKAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "node_modules", "@xterm")
APP_ASSETS = {
    "/app/xterm.js": ("xterm/lib/xterm.js", "text/javascript; charset=utf-8"),
    "/app/addon-fit.js": ("addon-fit/lib/addon-fit.js", "text/javascript; charset=utf-8"),
    "/app/xterm.css": ("xterm/css/xterm.css", "text/css; charset=utf-8"),
}


class ApiError(Exception):
    """An envelope error answer; raised by operation handlers."""

    def __init__(self, code, message, http_status=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.http_status = http_status or HTTP_FOR_CODE.get(code, 400)


class BodyTooLarge(Exception):
    pass


def now_ms():
    return int(time.time() * 1000)


def rfc3339(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + ".%03dZ" % (ms % 1000)


def new_id(prefix, nbytes=6):
    return "%s-%s" % (prefix, secrets.token_hex(nbytes))


def text_member(obj, key, required=False):
    """Reads an optional text member; a present non-text value is a bad request."""
    if key not in obj or obj[key] is None:
        if required:
            raise ApiError(CODE_BAD_REQUEST, "%s is required" % key)
        return ""
    value = obj[key]
    if not isinstance(value, str):
        raise ApiError(CODE_BAD_REQUEST, "%s must be a string" % key)
    if required and value == "":
        raise ApiError(CODE_BAD_REQUEST, "%s is required" % key)
    return value


def int_member(obj, key, default):
    if key not in obj or obj[key] is None:
        return default
    value = obj[key]
    if isinstance(value, bool) or not isinstance(value, int):
        raise ApiError(CODE_BAD_REQUEST, "%s must be an integer" % key)
    return value


class State:
    """Everything the server knows; every access holds `lock`."""

    def __init__(self, accounts, access_ttl_s):
        self.lock = threading.Lock()
        self.accounts = accounts            # account -> password
        self.access_ttl_s = access_ttl_s
        self.user_ids = {acct: "user-%d" % (i + 1) for i, acct in enumerate(accounts)}
        self.stopping = threading.Event()
        self.clear()

    def clear(self):
        self.access_tokens = {}      # token -> {user_id, account, client_type, expires_at}
        self.refresh_tokens = {}     # token -> {user_id, account, client_type}
        self.devices = {}            # device_id -> record (+ "_user_id", "_fingerprint")
        self.sessions = {}           # session_id -> record (+ "_user_id")
        self.timelines = {}          # session_id -> [items]
        self.rooms = {}              # room_id -> record (+ "_withdrawn", "_closed", "_messages")
        self.events = deque(maxlen=MAX_EVENTS)
        self.event_seq = 0
        self.requests = deque(maxlen=MAX_RECORDED_REQUESTS)
        self.request_seq = 0
        self.faults = []             # [{operation, mode, count, skip, ...}] in arrival order
        self.status_script = []      # [{status, session_id}] consumed by get_session
        self.signal_seq = 0
        self.last_device_id = ""

    # --- tokens -------------------------------------------------------------

    def issue_pair(self, account, client_type):
        user_id = self.user_ids[account]
        access = secrets.token_urlsafe(24)
        refresh = secrets.token_urlsafe(24)
        self.access_tokens[access] = {
            "user_id": user_id,
            "account": account,
            "client_type": client_type,
            "expires_at": time.monotonic() + self.access_ttl_s,
        }
        self.refresh_tokens[refresh] = {"user_id": user_id, "account": account, "client_type": client_type}
        return {
            "user_id": user_id,
            "access_token": access,
            "refresh_token": refresh,
            "expires_in": self.access_ttl_s,
        }

    def check_access(self, token):
        info = self.access_tokens.get(token) if token else None
        if info is None or time.monotonic() >= info["expires_at"]:
            raise ApiError(CODE_INVALID_ACCESS_TOKEN, "invalid access token")
        return info

    def add_timeline(self, session_id, event, **fields):
        ms = now_ms()
        item = {
            "event": event,
            "session_id": session_id,
            "status": fields.get("status", ""),
            "from_status": fields.get("from_status", ""),
            "to_status": fields.get("to_status", ""),
            "timestamp": ms,
            "created_at": rfc3339(ms),
            "message": fields.get("message", ""),
            "actor": fields.get("actor", ""),
        }
        self.timelines.setdefault(session_id, []).append(item)


def parse_json_object(body):
    """The request body as a JSON object; an empty body is the empty object."""
    if not body.strip():
        return {}
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise ApiError(CODE_BAD_REQUEST, "invalid json body")
    if not isinstance(doc, dict):
        raise ApiError(CODE_BAD_REQUEST, "json body must be an object")
    return doc


def public(record):
    """The record without the server's private members."""
    return {k: v for k, v in record.items() if not k.startswith("_")}


def room_view(room):
    out = public(room)
    out["expires_in"] = max(0, int(room["expires_at"] - time.time()))
    return out


# --- control API operations ------------------------------------------------
# Each takes (state, ctx) with the lock held and returns the envelope's data.
# ctx: {"match": regex match, "json": decoded body or None, "query": dict, "token": info}


def op_login(state, ctx):
    body = ctx["json"]
    account = text_member(body, "account")
    password = text_member(body, "password")
    client_type = text_member(body, "client_type")
    if client_type not in ("agent", "app"):
        raise ApiError(CODE_BAD_REQUEST, "invalid client type")
    expected = state.accounts.get(account)
    if expected is None or not hmac.compare_digest(expected.encode(), password.encode()):
        raise ApiError(CODE_BAD_CREDENTIALS, "invalid account or password")
    return state.issue_pair(account, client_type)


def op_refresh(state, ctx):
    refresh = text_member(ctx["json"], "refresh_token")
    info = state.refresh_tokens.pop(refresh, None) if refresh else None
    if info is None:
        raise ApiError(CODE_INVALID_REFRESH_TOKEN, "invalid refresh token")
    # Rotation: the old access tokens of this holder stay usable until they
    # expire or are invalidated; only the refresh token is single-use.
    return state.issue_pair(info["account"], info["client_type"])


def op_register(state, ctx):
    body = ctx["json"]
    user_id = ctx["token"]["user_id"]
    name = text_member(body, "device_name")
    os_type = text_member(body, "device_os_type")
    fingerprint = text_member(body, "device_fingerprint")
    version = text_member(body, "agent_version")
    cert_fp = text_member(body, "agent_cert_fingerprint")
    lan = body.get("lan_addresses")
    if lan is None:
        lan = []
    if not isinstance(lan, list) or not all(isinstance(a, str) for a in lan):
        raise ApiError(CODE_BAD_REQUEST, "lan_addresses must be a list of strings")
    # The same machine (fingerprint) of the same user keeps its identifier
    # across registrations, as rooms are offered to that identifier.
    device = None
    if fingerprint:
        for d in state.devices.values():
            if d["_user_id"] == user_id and d["_fingerprint"] == fingerprint:
                device = d
                break
    if device is None:
        device = {"device_id": new_id("dev"), "_user_id": user_id, "_fingerprint": fingerprint}
        state.devices[device["device_id"]] = device
    device.update({
        "device_name": name,
        "device_os_type": os_type,
        "agent_version": version,
        "online_status": "offline",
        "lan_addresses": list(lan),
        "agent_cert_fingerprint": cert_fp,
    })
    state.last_device_id = device["device_id"]
    return public(device)


def own_device(state, ctx, device_id):
    device = state.devices.get(device_id)
    if device is None or device["_user_id"] != ctx["token"]["user_id"]:
        raise ApiError(CODE_NOT_FOUND, "device not found")
    return device


def own_session(state, ctx, session_id):
    session = state.sessions.get(session_id)
    if session is None or session["_user_id"] != ctx["token"]["user_id"]:
        raise ApiError(CODE_NOT_FOUND, "session not found")
    return session


def op_heartbeat(state, ctx):
    device = own_device(state, ctx, ctx["match"].group("id"))
    device["online_status"] = "online"
    device["_last_heartbeat_ms"] = now_ms()
    return public(device)


def op_create_session(state, ctx):
    body = ctx["json"]
    device_id = text_member(body, "device_id")
    app_device_id = text_member(body, "app_device_id")
    own_device(state, ctx, device_id)
    session = {
        "session_id": new_id("sess"),
        "device_id": device_id,
        "app_device_id": app_device_id,
        "status": "pending",
        "lan_token": secrets.token_urlsafe(18),
        "expires_in": 3600,
        "lan_token_valid": True,
        "_user_id": ctx["token"]["user_id"],
    }
    state.sessions[session["session_id"]] = session
    state.add_timeline(session["session_id"], "session_created", status="pending", actor="agent")
    return public(session)


def op_get_session(state, ctx):
    session_id = ctx["match"].group("id")
    session = own_session(state, ctx, session_id)
    out = public(session)
    # A scripted status changes only this answer, not the stored session.
    for i, entry in enumerate(state.status_script):
        if entry["session_id"] in ("", session_id):
            out["status"] = entry["status"]
            del state.status_script[i]
            break
    return out


def op_update_session_status(state, ctx):
    session = own_session(state, ctx, ctx["match"].group("id"))
    status = text_member(ctx["json"], "status", required=True)
    old = session["status"]
    if old == "closed":
        raise ApiError(CODE_SESSION_CLOSED, "session is closed")
    session["status"] = status
    if status == "closed":
        session["lan_token_valid"] = False
    state.add_timeline(session["session_id"], "status_changed", status=status,
                       from_status=old, to_status=status, actor=ctx["token"]["client_type"])
    return public(session)


def op_get_session_timeline(state, ctx):
    session = own_session(state, ctx, ctx["match"].group("id"))
    return {"items": list(state.timelines.get(session["session_id"], []))}


def op_verify(state, ctx):
    session = own_session(state, ctx, ctx["match"].group("id"))
    body = ctx["json"]
    lan_token = text_member(body, "lan_token")
    app_device_id = text_member(body, "app_device_id")
    token_ok = (lan_token != "" and session["lan_token_valid"]
                and hmac.compare_digest(lan_token.encode(), session["lan_token"].encode()))
    device_ok = session["app_device_id"] == "" or app_device_id == session["app_device_id"]
    return {
        "session_id": session["session_id"],
        "verified": bool(token_ok and device_ok and session["status"] != "closed"),
        "lan_token_valid": bool(token_ok),
    }


def lifecycle_event(state, ctx, kind, ident):
    body = ctx["json"]
    event = text_member(body, "event", required=True)
    actor = text_member(body, "actor")
    message = text_member(body, "message")
    state.event_seq += 1
    state.events.append({
        "seq": state.event_seq,
        "kind": kind,
        "session_id": ident if kind == "session" else "",
        "task_id": ident if kind == "task" else "",
        "event": event,
        "actor": actor,
        "message": message,
        "has_message": "message" in body,
        "created_at": now_ms(),
    })
    return event, actor, message


# The agent records the events of its loopback page under session ids of its
# own making ("local-slot-1"): sessions this server never created. A real
# control server takes them; so does its stand-in.
LOCAL_SESSION_PREFIX = "local-"


def op_terminal_event(state, ctx):
    ident = ctx["match"].group("id")
    if ident.startswith(LOCAL_SESSION_PREFIX) and ident not in state.sessions:
        lifecycle_event(state, ctx, "session", ident)
        return {"recorded": True}
    session = own_session(state, ctx, ident)
    event, actor, message = lifecycle_event(state, ctx, "session", session["session_id"])
    state.add_timeline(session["session_id"], "terminal_" + event, status=session["status"],
                       actor=actor, message=message)
    return {"recorded": True}


def op_task_event(state, ctx):
    lifecycle_event(state, ctx, "task", ctx["match"].group("id"))
    return {"recorded": True}


def op_list_rooms(state, ctx):
    values = ctx["query"].get("device_id", [""])
    device_id = values[0]
    now = time.time()
    items = [room_view(r) for r in state.rooms.values()
             if r["device_id"] == device_id and not r["_withdrawn"] and not r["_closed"]
             and r["expires_at"] > now]
    return {"items": items}


def signaling_room(state, ctx):
    room_id = urllib.parse.unquote(ctx["match"].group("id"))
    room = state.rooms.get(room_id)
    if room is None or room["_closed"]:
        raise ApiError(CODE_NOT_FOUND, "signaling room not found")
    return room


def op_signal_send(state, ctx):
    room = signaling_room(state, ctx)
    body = ctx["json"]
    sender = text_member(body, "from") or ctx["token"]["client_type"]
    if sender not in ("app", "agent"):
        raise ApiError(CODE_BAD_REQUEST, "invalid sender role")
    kind = text_member(body, "type", required=True)
    payload = text_member(body, "payload")
    if len(room["_messages"]) >= MAX_ROOM_MESSAGES:
        raise ApiError(CODE_BAD_REQUEST, "signaling room is full")
    state.signal_seq += 1
    message = {
        "signal_id": str(state.signal_seq),
        "room_id": room["room_id"],
        "task_id": room["task_id"],
        "device_id": room["device_id"],
        "from": sender,
        "to": "agent" if sender == "app" else "app",
        "type": kind,
        "payload": payload,
        "created_at": now_ms(),
    }
    room["_messages"].append(message)
    return dict(message)


def op_signal_receive(state, ctx):
    room = signaling_room(state, ctx)
    query = ctx["query"]
    role = query.get("role", [""])[0]
    if role not in ("app", "agent"):
        raise ApiError(CODE_BAD_REQUEST, "invalid role")
    after_text = query.get("after_signal_id", [""])[0]
    after = 0
    if after_text != "":
        if not after_text.isdigit():
            raise ApiError(CODE_BAD_REQUEST, "invalid after_signal_id")
        after = int(after_text)
    # A role sees what the other role sent, oldest first.
    sender = "app" if role == "agent" else "agent"
    items = [dict(m) for m in room["_messages"]
             if m["from"] == sender and int(m["signal_id"]) > after]
    return {"items": items[:MAX_LISTED_MESSAGES]}


# (operation, method, path regex, handler, needs token, parses JSON body)
API_ROUTES = [
    ("login", "POST", r"/api/auth/login", op_login, False, True),
    ("refresh", "POST", r"/api/auth/token/refresh", op_refresh, False, True),
    ("register", "POST", r"/api/devices/register", op_register, True, True),
    ("heartbeat", "POST", r"/api/devices/(?P<id>.*)/heartbeat", op_heartbeat, True, False),
    ("create_session", "POST", r"/api/sessions", op_create_session, True, True),
    ("update_session_status", "POST", r"/api/sessions/(?P<id>.*)/status", op_update_session_status, True, True),
    ("get_session_timeline", "GET", r"/api/sessions/(?P<id>.*)/timeline", op_get_session_timeline, True, False),
    ("verify", "POST", r"/api/sessions/(?P<id>.*)/terminal/verify", op_verify, True, True),
    ("terminal_event", "POST", r"/api/sessions/(?P<id>.*)/terminal/event", op_terminal_event, True, True),
    ("get_session", "GET", r"/api/sessions/(?P<id>.+)", op_get_session, True, False),
    ("task_event", "POST", r"/api/terminal-tasks/(?P<id>.*)/event", op_task_event, True, True),
    ("list_rooms", "GET", r"/api/terminal/signaling/rooms", op_list_rooms, True, False),
    ("signal_send", "POST", r"/api/terminal/signaling/rooms/(?P<id>[^/]+)/messages", op_signal_send, True, True),
    ("signal_receive", "GET", r"/api/terminal/signaling/rooms/(?P<id>[^/]+)/messages", op_signal_receive, True, False),
]
API_ROUTES = [(op, m, re.compile(p + r"\Z"), h, t, j) for op, m, p, h, t, j in API_ROUTES]
OPERATIONS = sorted({r[0] for r in API_ROUTES})


def find_route(method, path):
    """Returns (route, None) or (None, operation name of a path-only match)."""
    path_match = None
    for route in API_ROUTES:
        m = route[2].match(path)
        if m is None:
            continue
        if route[1] == method:
            return route, m
        path_match = path_match or route[0]
    return None, path_match


# --- /_dev/ endpoints -------------------------------------------------------


def dev_reset(state, body, path_args, query):
    state.clear()
    return {"reset": True}


def dev_requests(state, body, path_args, query):
    op = query.get("operation", [""])[0]
    items = [dict(r) for r in state.requests if not op or r["operation"] == op]
    return {"items": items, "total": state.request_seq}


def dev_requests_clear(state, body, path_args, query):
    state.requests.clear()
    return {"cleared": True}


def dev_fail(state, body, path_args, query):
    operation = text_member(body, "operation", required=True)
    if operation not in OPERATIONS:
        raise ApiError(CODE_BAD_REQUEST, "unknown operation %s (known: %s)" % (operation, ", ".join(OPERATIONS)))
    mode = text_member(body, "mode", required=True)
    if mode not in FAULT_MODES:
        raise ApiError(CODE_BAD_REQUEST, "unknown mode %s (known: %s)" % (mode, ", ".join(FAULT_MODES)))
    fault = {
        "operation": operation,
        "mode": mode,
        "count": int_member(body, "count", 1),
        "skip": int_member(body, "skip", 0),
    }
    if fault["count"] < 1 or fault["skip"] < 0:
        raise ApiError(CODE_BAD_REQUEST, "count must be positive and skip not negative")
    if mode == "envelope":
        fault["code"] = int_member(body, "code", 5000)
        fault["message"] = text_member(body, "message")
        fault["http_status"] = int_member(body, "http_status", 200)
        fault["data"] = body.get("data")
    elif mode == "body":
        fault["http_status"] = int_member(body, "http_status", 502)
        fault["body"] = text_member(body, "body")
        fault["content_type"] = text_member(body, "content_type") or "text/plain; charset=utf-8"
        # With a 3xx status: where the answer sends the client (a redirect).
        fault["location"] = text_member(body, "location")
        # The body this many times over: an answer larger than a request may carry.
        fault["repeat"] = int_member(body, "repeat", 1)
        if not 1 <= fault["repeat"] * max(1, len(fault["body"])) <= MAX_REPEATED_BODY_BYTES:
            raise ApiError(CODE_BAD_REQUEST, "repeat must be positive and the body at most %d bytes" %
                           MAX_REPEATED_BODY_BYTES)
    elif mode == "delay":
        fault["delay_ms"] = int_member(body, "delay_ms", 1000)
        if fault["delay_ms"] < 0:
            raise ApiError(CODE_BAD_REQUEST, "delay_ms must not be negative")
    if "http_status" in fault and not 100 <= fault["http_status"] <= 599:
        raise ApiError(CODE_BAD_REQUEST, "http_status out of range")
    state.faults.append(fault)
    return {"pending": [dict(f) for f in state.faults]}


def dev_faults(state, body, path_args, query):
    return {"pending": [dict(f) for f in state.faults], "operations": OPERATIONS}


def dev_faults_clear(state, body, path_args, query):
    state.faults.clear()
    return {"cleared": True}


def dev_invalidate_tokens(state, body, path_args, query):
    n = len(state.access_tokens)
    state.access_tokens.clear()
    if body.get("refresh") is True:
        state.refresh_tokens.clear()
    return {"invalidated": n}


def dev_session_statuses(state, body, path_args, query):
    statuses = body.get("statuses")
    if not isinstance(statuses, list) or not all(isinstance(s, str) for s in statuses):
        raise ApiError(CODE_BAD_REQUEST, "statuses must be a list of strings")
    session_id = text_member(body, "session_id")
    state.status_script.extend({"status": s, "session_id": session_id} for s in statuses)
    return {"pending": list(state.status_script)}


def parse_ice_servers(value):
    if value is None:
        return []
    if not isinstance(value, list):
        raise ApiError(CODE_BAD_REQUEST, "ice_servers must be a list")
    out = []
    for s in value:
        if not isinstance(s, dict):
            raise ApiError(CODE_BAD_REQUEST, "ice_servers entries must be objects")
        urls = s.get("urls", [])
        if isinstance(urls, str):
            urls = [urls]
        if not isinstance(urls, list) or not all(isinstance(u, str) for u in urls):
            raise ApiError(CODE_BAD_REQUEST, "urls must be a list of strings")
        entry = {"urls": urls}
        for key in ("username", "credential"):
            v = text_member(s, key)
            if v:
                entry[key] = v
        out.append(entry)
    return out


def dev_offer_room(state, body, path_args, query):
    device_id = text_member(body, "device_id") or state.last_device_id
    if not device_id:
        raise ApiError(CODE_BAD_REQUEST, "device_id is required (no device has registered yet)")
    room_id = text_member(body, "room_id") or new_id("room")
    if room_id in state.rooms:
        raise ApiError(CODE_BAD_REQUEST, "room already exists")
    expires_in = int_member(body, "expires_in", DEFAULT_ROOM_EXPIRES_IN_S)
    app_device_id = text_member(body, "app_device_id")
    if "app_device_id" not in body:
        app_device_id = "app-dev"
    room = {
        "room_id": room_id,
        "task_id": text_member(body, "task_id") or new_id("task"),
        "device_id": device_id,
        "slot": int_member(body, "slot", 0),
        "app_device_id": app_device_id,
        "expires_in": expires_in,
        "expires_at": int(time.time()) + expires_in,
        "ice_servers": parse_ice_servers(body.get("ice_servers")),
        "output_rate_limit_bytes_per_sec": int_member(body, "output_rate_limit_bytes_per_sec", 0),
        "_withdrawn": False,
        "_closed": False,
        "_messages": [],
    }
    state.rooms[room_id] = room
    return room_view(room)


def dev_rooms(state, body, path_args, query):
    items = []
    for r in state.rooms.values():
        v = room_view(r)
        v["withdrawn"] = r["_withdrawn"]
        v["closed"] = r["_closed"]
        items.append(v)
    return {"items": items}


def dev_room(state, path_args):
    room = state.rooms.get(path_args["id"])
    if room is None:
        raise ApiError(CODE_NOT_FOUND, "room not found")
    return room


def dev_withdraw_room(state, body, path_args, query):
    room = dev_room(state, path_args)
    room["_withdrawn"] = True
    if body.get("close") is True or query.get("close", [""])[0] in ("1", "true"):
        room["_closed"] = True
    return {"room_id": room["room_id"], "withdrawn": True, "closed": room["_closed"]}


def dev_room_messages(state, body, path_args, query):
    return {"items": [dict(m) for m in dev_room(state, path_args)["_messages"]]}


def dev_events(state, body, path_args, query):
    return {"items": [dict(e) for e in state.events]}


def dev_sessions(state, body, path_args, query):
    return {"items": [public(s) for s in state.sessions.values()]}


def dev_devices(state, body, path_args, query):
    return {"items": [public(d) for d in state.devices.values()], "last_device_id": state.last_device_id}


def dev_app_token(state, body, path_args, query):
    account = text_member(body, "account") or next(iter(state.accounts))
    if account not in state.accounts:
        raise ApiError(CODE_NOT_FOUND, "unknown account")
    return state.issue_pair(account, "app")


DEV_ROUTES = [
    ("POST", r"/_dev/reset", dev_reset),
    ("GET", r"/_dev/requests", dev_requests),
    ("POST", r"/_dev/requests/clear", dev_requests_clear),
    ("POST", r"/_dev/fail", dev_fail),
    ("GET", r"/_dev/fail", dev_faults),
    ("POST", r"/_dev/fail/clear", dev_faults_clear),
    ("POST", r"/_dev/invalidate-tokens", dev_invalidate_tokens),
    ("POST", r"/_dev/session-statuses", dev_session_statuses),
    ("POST", r"/_dev/rooms", dev_offer_room),
    ("GET", r"/_dev/rooms", dev_rooms),
    ("DELETE", r"/_dev/rooms/(?P<id>[^/]+)", dev_withdraw_room),
    ("POST", r"/_dev/rooms/(?P<id>[^/]+)/withdraw", dev_withdraw_room),
    ("GET", r"/_dev/rooms/(?P<id>[^/]+)/messages", dev_room_messages),
    ("GET", r"/_dev/events", dev_events),
    ("GET", r"/_dev/sessions", dev_sessions),
    ("GET", r"/_dev/devices", dev_devices),
    ("POST", r"/_dev/app-token", dev_app_token),
]
DEV_ROUTES = [(m, re.compile(p + r"\Z"), h) for m, p, h in DEV_ROUTES]


# --- HTTP ---------------------------------------------------------------------


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devserver"
    sys_version = ""
    timeout = IDLE_CONNECTION_TIMEOUT_S

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            line = SECRET_IN_TARGET.sub(r"\1(hidden)", fmt % args)
            sys.stderr.write("devserver %s %s\n" % (self.address_string(), line))

    @property
    def state(self):
        return self.server.state

    # --- reading ---

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            raise ApiError(CODE_BAD_REQUEST, "invalid content length")
        if length < 0:
            raise ApiError(CODE_BAD_REQUEST, "invalid content length")
        if length > MAX_BODY_BYTES:
            self.discard(length)
            raise BodyTooLarge()
        return self.rfile.read(length)

    def discard(self, length):
        # Reading (not keeping) a refused body lets the client see the error
        # answer: closing with unread data would reset the connection instead.
        if length > MAX_DISCARD_BYTES:
            return
        while length > 0:
            chunk = self.rfile.read(min(length, 65536))
            if not chunk:
                return
            length -= len(chunk)

    def read_chunked(self):
        parts = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise ApiError(CODE_BAD_REQUEST, "invalid chunk size")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            total += size
            if total > MAX_BODY_BYTES:
                raise BodyTooLarge()
            parts.append(self.rfile.read(size))
            self.rfile.readline(1024)

    # --- writing ---

    def send_bytes(self, status, body, content_type, extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def send_envelope(self, status, code, message, data=None):
        env = {"code": code, "message": message}
        if data is not None:
            env["data"] = data
        body = json.dumps(env, separators=(",", ":")).encode()
        self.send_bytes(status, body, "application/json; charset=utf-8")

    def send_ok(self, data):
        self.send_envelope(200, 0, "ok", data)

    def send_error_envelope(self, err):
        self.send_envelope(err.http_status, err.code, err.message)

    def reset_connection(self):
        # Part of a status line and headers, then an abortive close: the client
        # sees the answer break off mid-header.
        # A clean FIN after partial headers is taken by some clients as the
        # end of a header-only answer, so the close must be a reset (RST).
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Len")
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.server.per_thread.abort = True
        self.close_connection = True

    # --- dispatch ---

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path, raw_query = split.path, split.query
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        recorded = path.startswith("/api/")
        operation = ""
        route = match = None
        if recorded:
            route, match = find_route(self.command, path)
            operation = route[0] if route else (match or "unknown")
        elif self.needs_secret(path) and not self.holds_secret(query):
            self.refuse_without_secret()
            return

        try:
            body = self.read_body()
        except BodyTooLarge:
            self.close_connection = True
            if recorded:
                self.record(operation, path, raw_query, b"", truncated=True)
            self.send_error_envelope(ApiError(CODE_TOO_LARGE, "request body too large"))
            return
        except ApiError as err:
            self.close_connection = True
            self.send_error_envelope(err)
            return

        if recorded:
            self.record(operation, path, raw_query, body)
            if route is None:
                if match:
                    self.send_error_envelope(ApiError(CODE_METHOD_NOT_ALLOWED, "method not allowed"))
                else:
                    self.send_error_envelope(ApiError(CODE_NO_ROUTE, "not found"))
                return
            self.serve_api(route, match, query, body)
        elif path.startswith("/_dev/"):
            self.serve_dev(path, query, body)
        elif path in ("/app", "/app/") and self.server.app_page and self.command == "GET":
            self.serve_app_page()
        elif path in APP_ASSETS and self.server.app_page and self.command == "GET":
            self.serve_app_asset(*APP_ASSETS[path])
        else:
            self.send_error_envelope(ApiError(CODE_NO_ROUTE, "not found"))

    def needs_secret(self, path):
        # The agent's own API stays open to it (it knows only its password);
        # what the development side exposes (LAN tokens, recorded login
        # bodies, app tokens without a password) needs the secret. The page's
        # assets are published packages and are left open.
        return path.startswith("/_dev/") or path in ("/app", "/app/")

    def holds_secret(self, query):
        given = self.headers.get(SECRET_HEADER)
        if given is None:
            given = query.get(SECRET_PARAM, [""])[0]
        # Header values arrive as latin-1 text; bytes keep the comparison
        # constant-time for any character.
        return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), self.server.secret)

    def refuse_without_secret(self):
        # Nothing of the request is looked at: the body is drained only so
        # the client reads this answer instead of a reset, then the
        # connection ends.
        self.close_connection = True
        try:
            self.read_body()
        except (ApiError, BodyTooLarge):
            pass
        self.send_error_envelope(ApiError(
            CODE_FORBIDDEN, "development secret missing or wrong: send it in the %s header "
            "(or ?%s= for the app page), as the starter of this server printed it" % (SECRET_HEADER, SECRET_PARAM)))

    def record(self, operation, path, raw_query, body, truncated=False):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        with self.state.lock:
            self.state.request_seq += 1
            self.state.requests.append({
                "seq": self.state.request_seq,
                "operation": operation,
                "method": self.command,
                "path": path,
                "query": raw_query,
                "target": self.path,
                "headers": headers,
                "body": body.decode("utf-8", errors="replace"),
                "body_truncated": truncated,
                "time_ms": now_ms(),
            })

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            return auth[len("Bearer "):]
        return ""

    def take_fault(self, operation):
        with self.state.lock:
            for i, fault in enumerate(self.state.faults):
                if fault["operation"] != operation:
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                fault["count"] -= 1
                if fault["count"] <= 0:
                    del self.state.faults[i]
                return dict(fault)
        return None

    def serve_api(self, route, match, query, body):
        operation, _, _, handler, needs_token, parses_json = route
        fault = self.take_fault(operation)
        if fault is not None:
            mode = fault["mode"]
            if mode == "envelope":
                self.send_envelope(fault["http_status"], fault["code"], fault["message"], fault["data"])
                return
            if mode == "body":
                extra = {"Location": fault["location"]} if fault.get("location") else None
                self.send_bytes(fault["http_status"], fault["body"].encode() * fault.get("repeat", 1),
                                fault["content_type"], extra)
                return
            if mode == "reset":
                self.reset_connection()
                return
            if mode == "delay":
                if self.state.stopping.wait(fault["delay_ms"] / 1000.0):
                    self.close_connection = True
                    return
            if mode == "invalidate":
                with self.state.lock:
                    self.state.access_tokens.pop(self.bearer(), None)
        try:
            doc = parse_json_object(body) if parses_json else {}
            with self.state.lock:
                ctx = {"match": match, "json": doc, "query": query, "token": None}
                if needs_token:
                    ctx["token"] = self.state.check_access(self.bearer())
                data = handler(self.state, ctx)
        except ApiError as err:
            self.send_error_envelope(err)
            return
        except Exception as err:  # a server bug: still answer, and say so
            self.send_internal_error(err)
            return
        self.send_ok(data)

    def send_internal_error(self, err):
        if self.server.verbose:
            traceback.print_exc()
        self.send_envelope(500, CODE_INTERNAL, "internal error: %s: %s" % (type(err).__name__, err))

    def serve_dev(self, path, query, body):
        path_match = False
        for method, pattern, handler in DEV_ROUTES:
            m = pattern.match(path)
            if m is None:
                continue
            path_match = True
            if method != self.command:
                continue
            try:
                doc = parse_json_object(body)
                args = {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
                with self.state.lock:
                    data = handler(self.state, doc, args, query)
            except ApiError as err:
                self.send_error_envelope(err)
                return
            except Exception as err:
                self.send_internal_error(err)
                return
            self.send_ok(data)
            return
        if path_match:
            self.send_error_envelope(ApiError(CODE_METHOD_NOT_ALLOWED, "method not allowed"))
        else:
            self.send_error_envelope(ApiError(CODE_NO_ROUTE, "not found"))

    def serve_app_page(self):
        try:
            with open(APP_PAGE_PATH, "rb") as f:
                page = f.read()
        except OSError:
            self.send_error_envelope(ApiError(CODE_NO_ROUTE, "app page not installed"))
            return
        # The page's address carries the secret: no Referer may take it along.
        self.send_bytes(200, page, "text/html; charset=utf-8", {"Referrer-Policy": "no-referrer"})

    def serve_app_asset(self, relative, content_type):
        try:
            with open(os.path.join(XTERM_PACKAGES, relative), "rb") as f:
                body = f.read()
        except OSError:
            self.send_error_envelope(ApiError(CODE_NO_ROUTE, "run scripts/install-deps.sh: " + relative + " missing"))
            return
        self.send_bytes(200, body, content_type)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, address, family, state, tls_context, app_page, verbose, secret):
        self.address_family = family
        self.secret = secret.encode("utf-8", "surrogateescape")
        self.state = state
        self.tls_context = tls_context
        self.app_page = app_page
        self.verbose = verbose
        self.per_thread = threading.local()  # a connection's handler and its shutdown share a thread
        self.connection_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind would resolve the host name (a reverse DNS
        # query); a test server must not send anything off loopback.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port

    def process_request(self, request, client_address):
        if not self.connection_slots.acquire(blocking=False):
            self.close_request(request)
            return
        try:
            super().process_request(request, client_address)
        except Exception:
            self.connection_slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.connection_slots.release()

    def get_request(self):
        sock, addr = super().get_request()
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.tls_context is not None:
            # The handshake runs on the connection's own thread (first read),
            # so a stalled client cannot hold up accept().
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def shutdown_request(self, request):
        if getattr(self.per_thread, "abort", False):
            # No shutdown(SHUT_WR): with SO_LINGER 0 the close alone sends RST.
            self.per_thread.abort = False
            self.close_request(request)
            return
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError("listen address must be HOST:PORT")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def password_from_env(name):
    value = os.environ.get(name)
    if value is None:
        raise argparse.ArgumentTypeError("environment variable %s is not set" % name)
    return value


def secret_from_env(name):
    value = os.environ.get(name)
    if value is None:
        raise argparse.ArgumentTypeError("environment variable %s is not set" % name)
    if len(value) < MIN_SECRET_CHARS:
        raise argparse.ArgumentTypeError("the secret in %s is shorter than %d characters" % (name, MIN_SECRET_CHARS))
    return value


def main(argv):
    ap = argparse.ArgumentParser(description="in-memory development control server")
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (default 127.0.0.1:0, ephemeral port)")
    ap.add_argument("--account", action="append", default=[],
                    help="account accepted by login (repeatable; default %s)" % DEFAULT_ACCOUNT)
    ap.add_argument("--password", action="append", dest="passwords", default=[],
                    help="password of the account in the same position (required; no built-in password)")
    ap.add_argument("--password-env", action="append", dest="passwords", type=password_from_env,
                    metavar="VAR", help="like --password, read from environment variable VAR")
    ap.add_argument("--tls-cert", help="PEM certificate chain; serve HTTPS")
    ap.add_argument("--tls-key", help="PEM private key for --tls-cert")
    ap.add_argument("--access-token-ttl", type=int, default=3600, help="access token lifetime in seconds")
    ap.add_argument("--app-page", action="store_true", help="serve the companion app page at /app")
    ap.add_argument("--secret-env", type=secret_from_env, dest="secret", metavar="VAR",
                    help="the secret /_dev/ and the app page require, from environment variable VAR "
                    "(at least %d characters); without it a fresh one is made and printed on stdout"
                    % MIN_SECRET_CHARS)
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="stop when standard input reaches end of file (the parent went away)")
    ap.add_argument("--verbose", action="store_true", help="log each request to stderr")
    args = ap.parse_args(argv)

    accounts_list = args.account or [DEFAULT_ACCOUNT]
    if len(args.passwords) != len(accounts_list):
        ap.error("give one --password (or --password-env) for each account")
    accounts = dict(zip(accounts_list, args.passwords))
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")

    tls_context = None
    if args.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)

    host, port = parse_listen(args.listen)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    state = State(accounts, args.access_token_ttl)
    secret = args.secret or secrets.token_urlsafe(32)
    server = Server((host, port), family, state, tls_context, args.app_page, args.verbose, secret)

    def stop(*_):
        state.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            # The raw descriptor: a thread blocked in a buffered read would
            # hold the buffer's lock while the interpreter shuts down.
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            stop()
        threading.Thread(target=watch_stdin, daemon=True).start()

    bound_host, bound_port = server.server_address[:2]
    shown = "[%s]" % bound_host if ":" in bound_host else bound_host
    scheme = "https" if tls_context else "http"
    sys.stdout.write("devserver listening on %s://%s:%d\n" % (scheme, shown, bound_port))
    if not args.secret:
        # Only the starter reads this server's stdout; the address stays the
        # first line for those that read just that.
        sys.stdout.write("devserver secret %s\n" % secret)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        state.stopping.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
