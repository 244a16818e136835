/*
 * Appends text lines to a file or prints them, and measures elapsed time by the clock of TimeUtil.
 * Construction starts the watch, and a report stops it, formats the difference and hands the line
 * to write_tmplog.
 */
#include "utils/diagnostics/time_report.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/clock/time_util.h"

void write_tmplog(const std::string& text, OUTTYPE target, const std::string& filename) {
    if (target == OUTTYPE::file) {
        std::ofstream out(filename, std::ios::app);
        if (!out.is_open()) {
            ERRORLOG("Open file failed!");
            return;
        }
        out << text << std::endl;
    } else if (target == OUTTYPE::screen) {
        std::cout << text << std::endl;
    }
}

TimeReport::TimeReport() : title_("Elapsed time:") { Init(); }

void TimeReport::Init() { start_ = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp(); }

void TimeReport::End() { end_ = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp(); }

void TimeReport::Report() { Report(title_); }

void TimeReport::Report(const std::string& title) {
    // Takes the end time anew, replacing that of an earlier End(). The start stays, so a second
    // report without Init() covers the whole time since the first start.
    End();
    double seconds = static_cast<double>(end_ - start_) / 1000000.0;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(6);
    line << title << " " << seconds << " second";
    write_tmplog(line.str(), OUTTYPE::file, "time_test");
}
