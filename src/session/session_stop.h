#pragma once

// Why a running job was ended from outside its session.
enum class SessionStop {
    Requested, // the user pressed Stop or Escape, or Ctrl-C reached the tool
    TimeLimit, // the job runner saw no progress within its limit
};
