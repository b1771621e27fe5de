"""Architecture selection under a latency bound and initial operation distributions."""
