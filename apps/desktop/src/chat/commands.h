// The chat commands' bodies: "prepare", "reply" and "stop". The dispatcher
// reads their arguments and answers their outcomes (dispatch.h).
//
//     commands.on_prepare<Session>([catalog](auto& app, std::string id, Session& s) {
//         return prepare(app, std::move(id), s, catalog);
//     });
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12 with Boost 1.74)

#include <string>
#include <vector>

#include <ossilan/webapp/app.h>
#include <ossilan/webapp/ipc.h>

#include "chat/messages.h"
#include "chat/session.h"
#include "dispatch.h"
#include "setup/catalog.h"

namespace ossilan::desktop::chat {

// "prepare": "busy" while a reply is in flight (a start in progress does not
// count); "missing" for an id not in `catalog`; "storage" when the models
// folder cannot be resolved; else `Session::start` with the new choice on a
// blocking worker, its request dropped: null or its error name, "startup"
// when the job cannot be joined.
Task prepare(webapp::AppHandle& app, std::string id, Session& session,
             std::vector<CatalogModel> catalog);

// "reply": one chat turn. "busy" when a turn is in flight (nothing is sent on
// `tokens`); else the server check on a blocking worker, then the relay; the
// turn releases everything it held (the connection closed) and empties the
// reply slot before it answers. "stopped" when a stop was seen before the
// turn had its outcome.
Task reply(Session& session, std::vector<Message> messages, webapp::Channel tokens);

// "stop": `Session::stop`.
void stop(Session& session);

}  // namespace ossilan::desktop::chat

namespace ossilan::desktop::chat {

// Registers "prepare" (reading ids against `catalog`), "reply" (with the
// message reader) and "stop" on `commands`.
void register_commands(Commands& commands, std::vector<CatalogModel> catalog);

}  // namespace ossilan::desktop::chat
