// SQLite by itself, as the anchor of a benchmark: runs the statements it is given on a database and reads every
// column of every row through the C API, by each column's own type, the way a program over SQLite reads them.
// Timed inside this process, so the reply's time is SQLite's and not that of the script that asks.
//
// Lines on stdin, fields separated by tabs, one answer line each on stdout:
//   P <sql>                    prepares a statement; answers its number
//   R <number> [<value>...]    binds the values to ?1, ?2, ... ("\N" is NULL, "i:<n>" an integer, anything else
//                              text), runs the statement to its end; answers "<milliseconds> <rows>"
// Built and driven by sqlite_alone.py.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMostStatements = 64 };

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Everything read lands here, so that no read can be left out by the compiler.
static volatile unsigned long sink;

static void readRow(sqlite3_stmt* st) {
  unsigned long s = 0;
  const int columns = sqlite3_column_count(st);
  for (int i = 0; i < columns; ++i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: s += (unsigned long)sqlite3_column_int64(st, i); break;
      case SQLITE_FLOAT: s += (unsigned long)sqlite3_column_double(st, i); break;
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(st, i);
        const int n = sqlite3_column_bytes(st, i);
        s += n + (n ? text[n - 1] : 0);
        break;
      }
      case SQLITE_BLOB: {
        const unsigned char* blob = sqlite3_column_blob(st, i);
        const int n = sqlite3_column_bytes(st, i);
        s += n + (n ? blob[n - 1] : 0);
        break;
      }
      default: break;
    }
  }
  sink += s;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  sqlite3* db = NULL;
  // Opened as the hub opens its connection: without the connection's mutex, which Debian's serialized build
  // otherwise takes around every call (a quarter of a month's timeline rows).
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statements[kMostStatements];
  int count = 0;
  char* line = NULL;
  size_t room = 0;
  ssize_t got;
  while ((got = getline(&line, &room, stdin)) > 0) {
    if (line[got - 1] == '\n') line[--got] = '\0';
    char* rest = line + 2;
    if (line[0] == 'P' && line[1] == '\t') {
      if (count == kMostStatements || sqlite3_prepare_v2(db, rest, -1, &statements[count], NULL) != SQLITE_OK) {
        fprintf(stderr, "could not prepare: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      printf("%d\n", count++);
    } else if (line[0] == 'R' && line[1] == '\t') {
      char* field = strsep(&rest, "\t");
      const int which = atoi(field);
      if (which < 0 || which >= count) {
        fprintf(stderr, "no statement %d\n", which);
        return 1;
      }
      sqlite3_stmt* st = statements[which];
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      for (int i = 1; rest; ++i) {
        field = strsep(&rest, "\t");
        if (strcmp(field, "\\N") == 0)
          sqlite3_bind_null(st, i);
        else if (strncmp(field, "i:", 2) == 0)
          sqlite3_bind_int64(st, i, strtoll(field + 2, NULL, 10));
        else
          sqlite3_bind_text(st, i, field, -1, SQLITE_TRANSIENT);
      }
      const double began = nowMs();
      long rows = 0;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        readRow(st);
        ++rows;
      }
      const double took = nowMs() - began;
      if (rc != SQLITE_DONE) {
        fprintf(stderr, "statement %d failed: %s\n", which, sqlite3_errmsg(db));
        return 1;
      }
      printf("%.3f %ld\n", took, rows);
    } else {
      fprintf(stderr, "not understood: %s\n", line);
      return 1;
    }
    fflush(stdout);
  }
  free(line);
  for (int i = 0; i < count; ++i) sqlite3_finalize(statements[i]);
  sqlite3_close(db);
  return 0;
}
