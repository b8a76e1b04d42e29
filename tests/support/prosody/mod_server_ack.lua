-- The platform's chat server acknowledges every message a client sends with a delivery receipt from the
-- user "serverAck" of the sender's own domain (also for group messages, whose rooms live on "conference."
-- of that domain). This module does the same for the tests.
--
-- Test conventions, by the local part of the message's recipient (a user or a room):
--   "noack..."   never acknowledged;
--   "lateack..." acknowledged only from the second time the same message id is seen (so after a resend).

local st = require "util.stanza";
local jid_node = require "util.jid".node;

local ack_user = module:get_option_string("server_ack_user", "serverAck");
local ack_from = ack_user .. "@" .. module.host;
local seen = {};

local function acknowledge(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" or stanza.attr.type == "error" then return; end
	local id = stanza.attr.id;
	if not id or id == "" or stanza:get_child("received", "urn:xmpp:receipts") then return; end
	local recipient = jid_node(stanza.attr.to or "") or "";
	if recipient:match("^noack") then return; end
	if recipient:match("^lateack") then
		seen[id] = (seen[id] or 0) + 1;
		if seen[id] < 2 then return; end
	end
	origin.send(st.message({ from = ack_from, to = origin.full_jid })
		:tag("received", { xmlns = "urn:xmpp:receipts", id = id }):up());
end

module:hook("pre-message/bare", acknowledge, 1000);
module:hook("pre-message/full", acknowledge, 1000);
module:hook("pre-message/host", acknowledge, 1000);
