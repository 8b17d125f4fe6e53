// The Network and GameSession tables between two scripted peers: configuration info, connection
// tuning, the frame step's receivers, sessions and their objects by field name, session events,
// and the handles and names that are refused.
#include "tests/network/network_script_fixture.h"

#include <algorithm>
#include <cstdio>

namespace korvalin::test {
namespace {

// Adds a check for refused calls to the two scripted peers of the fixture.
struct NetworkTableTest : NetworkScriptTest {
    // Each call fails with an error holding its text.
    static void expect_refused(ScriptPeer& peer,
                               const std::vector<std::pair<std::string, std::string>>& calls) {
        for (const auto& [call, error] : calls) {
            // run gives the error's text, or an empty string when the call succeeds, so a call
            // that wrongly succeeds fails the search below. The text may be a part of the message.
            // Calls run in turn in one environment, so what one changes the next one sees.
            std::string result = peer.run(call);
            EXPECT_NE(result.find(error), std::string::npos) << call << ": " << result;
        }
    }
};

TEST_F(NetworkTableTest, InfoTablesDescribeTheConfiguration) {
    // Values are compared as text. A 4-bit int from -8 reaches -8 + 15 = 7. What does not apply or
    // was not given reads as nil, as do names in the wrong case, since names match exactly. The
    // "%x" and the index 0 are placeholders that the loop below replaces.
    const std::pair<const char*, const char*> cases[] = {
        {"Network.type_info('count').type == Network.INT", "true"},
        {"Network.type_info('count').min", "-8"},
        {"Network.type_info('count').max", "7"},
        {"Network.type_info('count').bits", "4"},
        {"Network.type_info('flag').bits", "nil"},
        {"Network.type_info('many').max_size", "200"},
        {"Network.type_info('Count')", "nil"},
        {"Network.message_info('chat').reliable", "true"},
        {"Network.message_info('chat').priority", "nil"},
        {"Network.message_info('chat').arguments[1].type == Network.STRING", "true"},
        {"Network.message_info('nudge').priority", "2"},
        {"Network.message_info('Chat')", "nil"},
        {"Network.object_info('crate').fields[1].id", "%x"},
        {"#Network.object_info('crate').fields", "3"},
        {"Network.object_info('crate').index", "0"},
        {"Network.object_info('Crate')", "nil"},
    };
    // Eight hexadecimal digits and the terminator fit in 12 characters.
    char field_id[12];
    std::snprintf(field_id, sizeof field_id, "%x", IdHash32("count").id);
    // The crate is the first object type by id in this configuration.
    u32 crate_index = 0;
    // Object types are ordered by id and not by declaration, so the index is searched for and not
    // assumed.
    for (u32 i = 0; i < config().object_types.size(); ++i) {
        if (config().object_types[i].id == IdHash32("crate").id)
            crate_index = i;
    }
    for (const auto& [expression, expected] : cases) {
        std::string want = std::string(expected) == "%x" ? field_id : expected;
        if (std::string(expression).find(".index") != std::string::npos)
            want = std::to_string(crate_index);
        EXPECT_EQ(a->eval(expression), want) << expression;
    }
    char hash[24];
    // Sixteen digits with leading zeros: the script gets the hash as text, because a Lua number is
    // a double and cannot hold every 64-bit value.
    std::snprintf(hash, sizeof hash, "%016llx", (unsigned long long)config().hash());
    EXPECT_EQ(a->eval("Network.config_hash('net/game')"), hash);
    EXPECT_EQ(a->eval("Network.config_hash('net/none')"), "nil");

    // Without a backend there is no configuration, and nothing that needs one answers.
    a->net.shutdown_backend();
    // These calls must answer nil and not raise an error, so a script can ask before the network
    // is up.
    for (const char* expression :
         {"Network.type_info('count')", "Network.message_info('chat')", "Network.peer_id()",
          "Network.create_game_session()", "Network.connections()", "Network.ping('b')",
          "Network.has_connection('b')", "Network.create_connection('b')"})
        EXPECT_EQ(a->eval(expression), "nil") << expression;
    // The hash is read from the named resource and not from the running network, so it still
    // answers after the shutdown.
    EXPECT_EQ(a->eval("Network.config_hash('net/game')"), hash);
}

// A setting without a peer goes to the defaults; with a peer it goes to that peer's endpoint and
// leaves the defaults alone.
TEST_F(NetworkTableTest, TuningReachesTheDefaultsOrOnePeersEndpoint) {
    Connection& connection = *a->net.connection();
    std::string serial = a->eval("Network.create_connection('b')");
    EXPECT_NE(serial, "nil");
    // Asking for the connection gives the same value as creating it, so a script can compare the
    // two to see whether it is still the same connection.
    EXPECT_EQ(a->eval("Network.has_connection('b')"), serial);
    EXPECT_EQ(a->eval("Network.connections()[1]"), "b");
    // The times compared are powers of two or small whole numbers, which pass from Lua's double to
    // f32 unchanged, so exact comparison holds.
    ASSERT_EQ(a->run("Network.set_resend_time(0.5)"), "");
    EXPECT_EQ(connection.default_settings().resend_time, 0.5f);
    ASSERT_EQ(a->run("Network.set_resend_time(0.25, 'b') Network.set_ping_send_time(3, 'b') "
                     "Network.set_pong_timeout(9, 'c')"),
              "");
    EXPECT_EQ(connection.endpoint_settings(B).resend_time, 0.25f);
    EXPECT_EQ(connection.endpoint_settings(B).ping_send_time, 3.0f);
    EXPECT_EQ(connection.default_settings().resend_time, 0.5f);
    // Peer c has no endpoint. Its timeout must neither fall through to the defaults, which still
    // hold their initial value, nor create an endpoint, as the next check shows.
    EXPECT_EQ(connection.default_settings().pong_timeout, ConnectionSettings{}.pong_timeout);
    EXPECT_FALSE(connection.has_endpoint(0xC));
    // The peer 1a is read as hexadecimal.
    hub.add(0x1A);
    ASSERT_EQ(a->eval("Network.create_connection('1a') ~= nil"), "true");
    ASSERT_EQ(a->run("Network.set_max_transmit_rate(0.125, '1a')"), "");
    EXPECT_EQ(connection.endpoint_settings(0x1A).transmit_interval, 0.125f);
}

TEST_F(NetworkTableTest, TheFrameStepDeliversCallsAndWithoutASessionNoEvents) {
    EXPECT_EQ(a->eval("Network.peer_id()"), "a");
    // A remote call needs no session: it goes out and arrives through the network step alone.
    ASSERT_EQ(a->run("RPC.chat('b', 'hello')"), "");
    step(4);
    // The receiver gets the sender's id ahead of the call's own arguments, hence "chat a hello".
    EXPECT_EQ(b->take_log(), (std::vector<std::string>{"chat a hello"}));
    expect_refused(*a, {{"Network.update(0.05)", "Network.update: argument 2 must be a receiver"},
                        {"Network.update_receive(0.05, nil)", "must be a receiver"},
                        {"Network.update('x', receiver)", "must be a number"},
                        {"Network.is_broken({})", "must be a peer id"}});

    // A backend whose own id is its invalid id has no peer id to give.
    ScriptPeer zero(hub, kit, worlds, config(), 0, A, *kit.world);
    EXPECT_EQ(zero.eval("Network.peer_id()"), "nil");
}

TEST_F(NetworkTableTest, SessionValuesAreNewEachTimeAndRefusedOnceTheirSessionEnds) {
    ASSERT_EQ(a->run("first = Network.create_game_session() second = Network.game_session()"), "");
    // Both calls give the same session, but as separate Lua values, so a script must not compare
    // sessions by identity.
    EXPECT_EQ(a->eval("rawequal(first, second)"), "false");
    // Before anyone hosts, the host reads as peer 0.
    EXPECT_EQ(a->eval("second:game_session_host()"), "0");
    EXPECT_EQ(a->eval("first:in_session()"), "false");
    // The new session may lie at the address of the old one, so a stale value has to be told by
    // more than its pointer.
    ASSERT_EQ(a->run("Network.shutdown_game_session() third = Network.create_game_session()"), "");
    // A new session, wherever it was made: the old values are stale.
    expect_refused(*a, {{"first:in_session()", "must be a live game session"},
                        {"GameSession.peers(second)", "must be a live game session"},
                        {"GameSession.peers(w)", "must be a live game session"}});
    EXPECT_EQ(a->eval("third:in_session()"), "false");
    a->net.shutdown_backend();
    // Shutting the backend down ends the session too, so a value that was live a moment ago is
    // refused.
    expect_refused(*a, {{"third:peers()", "must be a live game session"}});
}

TEST_F(NetworkTableTest, ObjectsAreMadeReadAndChangedByFieldName) {
    // Sets the session global that the scripts below use on both peers, with A as host.
    form_session();
    // An object made without a table takes the configuration's defaults, count 3 and flag true; a
    // table replaces just the fields it names. Values of the uint64 array are given as hexadecimal
    // text.
    ASSERT_EQ(a->run(R"(
        plain = session:create_game_object('crate')
        named = session:create_game_object('crate', {count = -2, amount = 2.5})
        heavy = session:create_game_object('heavy', {items = {'1f', 'ff'}})
    )"),
              "");
    // The three objects made above are the ones A owns, so its list has length 3. An unknown
    // object id such as 4000 reads as nil.
    const std::pair<const char*, const char*> reads[] = {
        {"session:game_object_field(plain, 'count')", "3"},
        {"session:game_object_field(plain, 'flag')", "true"},
        {"session:game_object_field(named, 'count')", "-2"},
        {"session:game_object_field(named, 'amount')", "2.5"},
        {"session:game_object_field(heavy, 'items')[2]", "ff"},
        {"session:game_object_is_type(named, 'crate')", "true"},
        {"session:game_object_is_type(named, 'heavy')", "false"},
        {"session:game_object_owner(named)", "a"},
        {"session:game_object_owned(named)", "true"},
        {"#session:objects_owned_by('a')", "3"},
        {"session:game_object_field(4000, 'count')", "nil"},
        {"session:game_object_type(4000)", "nil"},
        {"session:game_object_field_batched(plain, true)[1]", "3"},
        {"session:in_session()", "true"},
        {"session:in_session('c')", "false"},
        {"session:game_session_host()", "a"},
        {"#session:other_peers()", "1"},
    };
    for (const auto& [expression, expected] : reads)
        EXPECT_EQ(a->eval(expression), expected) << expression;
    // Unlike an unknown object id, an unknown type or field name is an error. In {1} the key is
    // the number 1 and not a name.
    expect_refused(*a, {{"session:create_game_object('barrel')", "no object type 'barrel'"},
                        {"session:create_game_object('crate', {colour = 1})", "no field 'colour'"},
                        {"session:create_game_object('crate', {1})", "must be field names"},
                        {"session:game_object_field(plain, 'colour')", "no field 'colour'"},
                        {"session:set_game_object_field(plain, 'colour', 1)", "no field 'colour'"},
                        {"session:game_object_exists('x')", "must be an object id"}});

    // On B: the objects arrive; a batched read of one without an update since the last receive
    // step gives nil, a changed field comes through.
    step(6);
    // The peers have separate Lua environments, so the id is carried over as text; an object has
    // the same id on both.
    ASSERT_EQ(b->run("plain = " + a->eval("plain")), "");
    EXPECT_EQ(b->eval("session:game_object_field(plain, 'count')"), "3");
    // Lets frames pass without a change, so that the object's arrival no longer counts as a recent
    // update.
    step(2);
    EXPECT_EQ(b->eval("session:game_object_field_batched(plain, true)"), "nil");
    EXPECT_EQ(b->eval("session:game_object_field_batched(plain, false)[1]"), "3");
    ASSERT_EQ(a->run("session:set_game_object_field(plain, 'count', 6)"), "");
    step(1);
    // One step is enough, and entry 1 is count, the first field of the crate.
    EXPECT_EQ(b->eval("session:game_object_field_batched(plain, true)[1]"), "6");
}

TEST_F(NetworkTableTest, EventsReachOnlyTheFunctionsAReceiverHas) {
    form_session();
    // Taking the log also empties it, so the check at the end of the test sees later events alone.
    std::vector<std::string> log = b->take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "game_object_sync_done a"), log.end());
    // A receiver with only the creation event: the others pass without a call or an error.
    ASSERT_EQ(b->run(R"(
        created = {}
        only_created = {game_object_created = function(self, id, owner)
            created[#created + 1] = owner
        end}
    )"),
              "");
    // Stands in for step, which would pass B's full receiver. The worlds are not updated here, as
    // creating and destroying a crate object needs the network alone.
    auto step_with_only_created = [&] {
        for (u32 i = 0; i < 6; ++i) {
            ticks.advance(0.05);
            ASSERT_EQ(a->run("Network.update(0.05, receiver)"), "");
            ASSERT_EQ(b->run("Network.update(0.05, only_created)"), "");
        }
    };
    ASSERT_EQ(a->run("id = session:create_game_object('crate')"), "");
    step_with_only_created();
    ASSERT_EQ(a->run("session:destroy_game_object(id)"), "");
    step_with_only_created();
    // The destruction took effect on B although its receiver has no function for that event.
    EXPECT_EQ(b->eval("session:game_object_exists(" + a->eval("id") + ")"), "false");
    // The length joined to the first owner: one creation, owned by a, gives "1a".
    EXPECT_EQ(b->eval("#created .. created[1]"), "1a");
    // The host leaves: only the peer comes with the disconnect.
    ASSERT_EQ(a->run("session:shutdown_game_session_host()"), "");
    // Uses B's full receiver again, so the disconnect is recorded in its log.
    step(6);
    log = b->take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "game_session_disconnect a"), log.end());
    // Functions a receiver lacks must be passed over silently; a failed call would show up in
    // these lists.
    EXPECT_TRUE(a->errors.empty() && b->errors.empty());
}

} // namespace
} // namespace korvalin::test
