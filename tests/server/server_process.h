#pragma once

// The server tests' fixtures on top of the shared ServerProcess.

#include "support/server_process.h"

#include <gtest/gtest.h>

namespace servertest {

using qortest::Answer;
using qortest::formQuery;
using qortest::Json;
using qortest::ServerProcess;

// A registered workstation after a full login.
struct Session {
    std::string token;
    std::string deviceKey;
    std::string deviceId;
    std::string legacyId;
    Json confirm;
};

// Request, code from the outbox, confirm. Fails the test when a step fails.
Session login(const ServerProcess& server, const std::string& pib, const std::string& email,
              const std::string& deviceId, const std::string& legacyId = "QOR-SYNC-TEST-PC-kasa1");

Json loginBody(const std::string& pib, const std::string& email, const std::string& deviceId,
               const std::string& legacyId);
Json renewBody(const std::string& pib, const Session& session);

// Two users with firms, rows, receipts and documents, for most tests.
Json standardSeed();

// A test suite sharing one server with the standard seed and user 111
// (firms 10 and 11) signed in; user 222 owns firm 20.
class SharedServer : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static ServerProcess* server;
    static Session* session;
};

// Runs SQL on a database file while no server has it open.
void executeSql(const QString& file, const std::string& sql);

} // namespace servertest
