#pragma once

// The exit codes of orvane-cli, one table for every command.
struct ExitCode {
    enum : int {
        // The job succeeded; batch: every row of the plan is done; log --verify: the log is intact.
        Success = 0,
        // The job failed (no answer, read-back mismatch, bootloader error, no confirmation); batch: a beacon failed
        // or was set aside, or the batch was stopped; log --verify: a changed, removed, inserted or forged row, or a
        // checkpoint that is not met.
        JobFailed = 1,
        // Usage or invalid input (an option, the plan, an identity file); nothing was sent.
        Usage = 2,
        // The port cannot be opened; batch and log: the production log cannot be opened or read (nothing was sent),
        // or a batch could not write it at the end of its run (outcomes wait in the journal).
        Unavailable = 3,
    };
};
