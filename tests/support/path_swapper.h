#pragma once

// Another program at work on a folder the program reads: from a thread of its own, puts at a path in turn a
// hard link to a regular file, a symbolic link to another file and a FIFO, each by a rename, so that the path
// is always one of them. Stops when the object goes.

#include <QFile>
#include <QString>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class PathSwapper {
public:
    // spare is a free name in the same folder, where each kind is made before it is renamed over target.
    PathSwapper(const QString &target, const QString &regular, const QString &linked, const QString &spare)
        : _thread([this, target = QFile::encodeName(target), regular = QFile::encodeName(regular),
                   linked = QFile::encodeName(linked), next = QFile::encodeName(spare)] {
              for (int round = 0; !_stop; ++round) {
                  ::unlink(next.constData());
                  switch (round % 3) {
                  case 0:
                      ::link(regular.constData(), next.constData());
                      break;
                  case 1:
                      ::symlink(linked.constData(), next.constData());
                      break;
                  default:
                      ::mkfifo(next.constData(), 0600);
                      break;
                  }
                  ::rename(next.constData(), target.constData());
              }
          }) {}
    ~PathSwapper() { stop(); }
    PathSwapper(const PathSwapper &) = delete;
    PathSwapper &operator=(const PathSwapper &) = delete;

    void stop() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::atomic<bool> _stop = false;
    std::thread _thread;
};
