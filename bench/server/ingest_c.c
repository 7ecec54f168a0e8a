/* The peer of the server's ingest: the same rows into the same schema as a
 * plain C program would store them, a prepared statement in one
 * transaction, with the server's own journal settings.
 *
 *   ingest_c SCHEMA_SQL ROWS_TSV DB
 *
 * SCHEMA_SQL holds the server's statements for its row table, one a line;
 * ROWS_TSV one row a line: key, tab, stamp, tab, the row's JSON text. The
 * whole process is what is measured: reading the rows is part of it, as
 * receiving them is part of the server's. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* slurp(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)*size + 1);
    if (!text || fread(text, 1, (size_t)*size, f) != (size_t)*size) {
        perror(path);
        exit(1);
    }
    text[*size] = 0;
    fclose(f);
    return text;
}

static void run(sqlite3* db, const char* sql) {
    char* error = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &error) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, error);
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SCHEMA_SQL ROWS_TSV DB\n", argv[0]);
        return 2;
    }
    sqlite3* db = NULL;
    if (sqlite3_open(argv[3], &db) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", argv[3], sqlite3_errmsg(db));
        return 1;
    }
    run(db, "PRAGMA journal_mode=WAL");
    run(db, "PRAGMA synchronous=NORMAL");
    long size = 0;
    char* schema = slurp(argv[1], &size);
    for (char* line = strtok(schema, "\n"); line; line = strtok(NULL, "\n")) {
        run(db, line);
    }
    char* rows = slurp(argv[2], &size);
    sqlite3_stmt* insert = NULL;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO table_rows (table_ref, row_key, dt_last, data) VALUES (1, ?, ?, ?)",
                           -1, &insert, NULL) != SQLITE_OK) {
        fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    run(db, "BEGIN IMMEDIATE");
    long count = 0;
    char* p = rows;
    char* const end = rows + size;
    while (p < end) {
        char* key = p;
        char* tab1 = memchr(key, '\t', (size_t)(end - key));
        char* stamp = tab1 + 1;
        char* tab2 = memchr(stamp, '\t', (size_t)(end - stamp));
        char* data = tab2 + 1;
        char* eol = memchr(data, '\n', (size_t)(end - data));
        if (!tab1 || !tab2 || !eol) {
            fprintf(stderr, "bad row line %ld\n", count + 1);
            return 1;
        }
        sqlite3_bind_text(insert, 1, key, (int)(tab1 - key), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, stamp, (int)(tab2 - stamp), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, data, (int)(eol - data), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_reset(insert);
        ++count;
        p = eol + 1;
    }
    run(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    printf("%ld\n", count);
    return 0;
}
