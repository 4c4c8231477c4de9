"""Pieces of the reliability command (tools/reliability)."""
