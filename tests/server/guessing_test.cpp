// Guessing the six-digit login code: an attacker who knows a user's PIB and
// e-mail gets a few codes and a few wrong tries an hour, and is told how
// long to wait in the server's own words.
#include "server_process.h"

#include <cmath>
#include <gtest/gtest.h>
#include <iostream>

using namespace servertest;

namespace {

Json usersSeed(int count) {
    Json users = Json::array();
    for (int i = 1; i <= count; ++i) {
        users.push_back(
            Json{{"pib", std::to_string(100 + i)}, {"email", "op" + std::to_string(i) + "@test.invalid"}});
    }
    return Json{{"users", users}};
}

Json confirmBody(int user, const std::string& code) {
    Json body = loginBody(std::to_string(100 + user), "op" + std::to_string(user) + "@test.invalid",
                          "QOR-SYNC-ATTACKER", "");
    body["code"] = code;
    return body;
}

Json requestBody(int user) {
    return loginBody(std::to_string(100 + user), "op" + std::to_string(user) + "@test.invalid",
                     "QOR-SYNC-ATTACKER", "");
}

// A code that is surely wrong: the real one with its last digit changed.
std::string wrongCode(const ServerProcess& server, int user) {
    std::string code = server.lastCode(std::to_string(100 + user));
    code.back() = code.back() == '0' ? '1' : '0';
    return code;
}

struct Attack {
    int requests = 0; // codes the server sent
    int guesses = 0;  // wrong codes the server checked
    Answer refusal;   // the answer that stopped the attack
};

// Requests codes and confirms wrong ones until the server refuses with 429.
// Bounded: a server without limits would let it run the whole 200 rounds.
Attack attack(const ServerProcess& server, int user) {
    Attack result;
    for (int round = 0; round < 200; ++round) {
        const Answer request = server.post("/sync/login/request", requestBody(user));
        if (request.status == 200) {
            ++result.requests;
        }
        for (int i = 0; i < 5; ++i) {
            const Answer confirm =
                server.post("/sync/login/confirm", confirmBody(user, wrongCode(server, user)));
            if (confirm.status == 429) {
                result.refusal = confirm;
                return result;
            }
            if (confirm.detail().rfind("Kod nije ispravan.", 0) == 0) {
                ++result.guesses;
            } else {
                break; // no valid code left: ask for a new one
            }
        }
    }
    return result;
}

TEST(ServerGuessing, AttackerGetsTenGuessesAnHourAndDecadesToHitACode) {
    ServerProcess server(usersSeed(1));
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const Attack result = attack(server, 1);
    ASSERT_EQ(result.refusal.status, 429) << result.refusal.body;
    EXPECT_EQ(result.guesses, 10);
    EXPECT_LE(result.requests, 5);
    EXPECT_EQ(result.refusal.detail(), "Previše pogrešnih kodova za ovaj PIB. Pokušajte ponovo za 60 min.");

    // The guess rate the limits leave: `guesses` an hour against a fresh
    // code of 10^6 values, so about 10^6 guesses for one hit.
    const double perHour = result.guesses;
    const double years = 1e6 / perHour / (24 * 365.25);
    const double halfChanceYears = std::log(2.0) * years;
    std::cout << "guessing: " << perHour << " guesses per hour and user; expected " << years
              << " years to sign in by guessing, 50% chance after " << halfChanceYears << " years\n";
    EXPECT_GT(halfChanceYears, 5.0);

    // The right code is refused too while the wait lasts.
    Json right = confirmBody(1, server.lastCode("101"));
    EXPECT_EQ(server.post("/sync/login/confirm", right).status, 429);
}

TEST(ServerGuessing, CodeRequestsAreLimitedPerUser) {
    ServerProcess server(usersSeed(2));
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(server.post("/sync/login/request", requestBody(1)).status, 200) << i;
    }
    const Answer refused = server.post("/sync/login/request", requestBody(1));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.detail(), "Previše zahteva za kod za prijavu. Pokušajte ponovo za 15 min.");
    EXPECT_EQ(refused.json["ok"], false);
    // Another user is not affected, and the last code sent still works.
    EXPECT_EQ(server.post("/sync/login/request", requestBody(2)).status, 200);
    const Answer confirmed = server.post("/sync/login/confirm", confirmBody(1, server.lastCode("101")));
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
}

TEST(ServerGuessing, WrongCodesAreLimitedPerAddressOverUsers) {
    ServerProcess server(usersSeed(4));
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    for (int user = 1; user <= 3; ++user) {
        EXPECT_EQ(attack(server, user).guesses, 10) << user;
    }
    ASSERT_EQ(server.post("/sync/login/request", requestBody(4)).status, 200);
    const Answer refused = server.post("/sync/login/confirm", confirmBody(4, wrongCode(server, 4)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.detail(), "Previše pogrešnih kodova sa ove adrese. Pokušajte ponovo za 60 min.");
}

// Probing which PIB and e-mail pairs exist: wrong pairs are limited like
// wrong codes, per PIB and per address, on both routes that check a pair.
struct ProbeCase {
    const char* name;
    const char* path;
    // The i-th wrong pair.
    std::pair<std::string, std::string> (*wrongPair)(int i);
    int allowed;
    const char* refusal;
    // Whether user 2's right pair still passes from the same address.
    bool othersPass;
};

class ServerPairProbing : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ServerPairProbing, WrongPairsAreLimited) {
    const ProbeCase& c = GetParam();
    ServerProcess server(usersSeed(2));
    ASSERT_TRUE(server.start()) << server.startError.toStdString();
    const auto send = [&](const std::string& pib, const std::string& email) {
        Json body = loginBody(pib, email, "QOR-SYNC-ATTACKER", "");
        body["code"] = "000000";
        return server.post(c.path, body);
    };
    for (int i = 0; i < c.allowed; ++i) {
        const auto [pib, email] = c.wrongPair(i);
        const Answer answer = send(pib, email);
        ASSERT_EQ(answer.status, 400) << i << " " << answer.body;
        EXPECT_EQ(answer.detail(), "PIB i email ne odgovaraju operateru 00 nijednog korisnika.");
    }
    const auto [pib, email] = c.wrongPair(c.allowed);
    const Answer refused = send(pib, email);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.detail(), std::string(c.refusal) + " Pokušajte ponovo za 60 min.");
    // While the limit holds the right pair of user 1 is refused too.
    EXPECT_EQ(send("101", "op1@test.invalid").status, 429);
    EXPECT_EQ(server.post("/sync/login/request", requestBody(2)).status == 200, c.othersPass);
}

std::pair<std::string, std::string> emailsOfUserOne(int i) {
    return {"101", "guess" + std::to_string(i) + "@test.invalid"};
}

std::pair<std::string, std::string> unknownPibs(int i) {
    return {std::to_string(9000 + i), "op1@test.invalid"};
}

std::pair<std::string, std::string> emailsOfManyPibs(int i) {
    // Four PIBs, none at its own limit, all from one address.
    return {i % 4 == 0 ? "101" : std::to_string(8000 + i % 4), "guess" + std::to_string(i) + "@test.invalid"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPairProbing,
    ::testing::Values(ProbeCase{.name = "EmailsOfOnePib",
                                .path = "/sync/login/request",
                                .wrongPair = emailsOfUserOne,
                                .allowed = 10,
                                .refusal = "Previše pogrešnih pokušaja prijave za ovaj PIB.",
                                .othersPass = true},
                      ProbeCase{.name = "EmailsOfOnePibAtConfirm",
                                .path = "/sync/login/confirm",
                                .wrongPair = emailsOfUserOne,
                                .allowed = 10,
                                .refusal = "Previše pogrešnih pokušaja prijave za ovaj PIB.",
                                .othersPass = true},
                      ProbeCase{.name = "UnknownPibsFromOneAddress",
                                .path = "/sync/login/request",
                                .wrongPair = unknownPibs,
                                .allowed = 30,
                                .refusal = "Previše pogrešnih pokušaja prijave sa ove adrese.",
                                .othersPass = false},
                      ProbeCase{.name = "SpreadOverPibsFromOneAddress",
                                .path = "/sync/login/confirm",
                                .wrongPair = emailsOfManyPibs,
                                .allowed = 30,
                                .refusal = "Previše pogrešnih pokušaja prijave sa ove adrese.",
                                .othersPass = false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
