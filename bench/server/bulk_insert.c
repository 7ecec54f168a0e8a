/* The baseline of the server's ingest: the same rows into the same schema
 * with SQLite's C interface at its plainest, one prepared statement in one
 * transaction, the rows already in memory.
 *
 *   bulk_insert DB SCHEMA_SQL ROWS_TSV INSERT_SQL
 *
 * SCHEMA_SQL is run first; each line of ROWS_TSV holds the insert's
 * parameters separated by tabs. Prints the seconds from BEGIN to COMMIT. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char* slurp(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)*size + 1);
    if (text && fread(text, 1, (size_t)*size, f) != (size_t)*size) {
        free(text);
        text = NULL;
    }
    fclose(f);
    if (text)
        text[*size] = 0;
    return text;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bulk_insert DB SCHEMA_SQL ROWS_TSV INSERT_SQL\n");
        return 2;
    }
    long schema_size = 0, rows_size = 0;
    char* schema = slurp(argv[2], &schema_size);
    char* rows = slurp(argv[3], &rows_size);
    if (!schema || !rows) {
        fprintf(stderr, "cannot read the schema or the rows\n");
        return 1;
    }
    sqlite3* db = NULL;
    check(db, sqlite3_open(argv[1], &db), "open");
    check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", NULL, NULL, NULL),
          "pragma");
    check(db, sqlite3_exec(db, schema, NULL, NULL, NULL), "schema");
    sqlite3_stmt* insert = NULL;
    check(db, sqlite3_prepare_v2(db, argv[4], -1, &insert, NULL), "prepare");

    double start = now();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL), "begin");
    char* line = rows;
    char* end = rows + rows_size;
    while (line < end) {
        char* next = memchr(line, '\n', (size_t)(end - line));
        if (!next)
            next = end;
        int column = 1;
        char* field = line;
        while (field <= next) {
            char* stop = memchr(field, '\t', (size_t)(next - field));
            if (!stop)
                stop = next;
            sqlite3_bind_text(insert, column++, field, (int)(stop - field), SQLITE_STATIC);
            field = stop + 1;
        }
        check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
        line = next + 1;
    }
    check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
    printf("%.6f\n", now() - start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    free(schema);
    free(rows);
    return 0;
}
