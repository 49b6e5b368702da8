#!/bin/sh
exec /usr/local/sbin/velkd -a /etc/velkd/access
